// The project check of a folder: listing, load, local file system, built pages and certificate fingerprint.
#include "supervisor/project_check.hpp"

#include "kd/hex.hpp"
#include "kd/project/model/scripts.hpp"

#include "kd/io_error.hpp"
#include "kd/io_kind_text.hpp"
#include "kd/project/built_pages.hpp"
#include "kd/project/folder_open.hpp"
#include "kd/project/rules.hpp"
#include "kd/text.hpp"
#include "kd/unique_fd.hpp"
#include "supervisor/project_status.hpp"

#include "kd/crypto_algorithms.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kd::manager {

namespace {

namespace fs = std::filesystem;

// Turns a project folder into the values a start and a status need, or into an error text for the
// user. check_project_folder lists the folder, loads the project, then tests its location and its
// built pages, and stops at the first failure. The certificate fingerprint is optional: failing to
// read it leaves the field empty and the check goes on. apply_project_info later copies the result
// into a status.
constexpr std::string_view folder_missing = "Project folder does not exist";
constexpr std::string_view folder_not_readable =
    "Kelvando Runtime Manager cannot read the project folder (grant read access to kelvando)";
constexpr std::string_view not_on_local_drive = "The project folder must be on a local drive";
constexpr std::size_t max_certificate_bytes = 1024 * 1024;

// The listing: the folder can be listed by this process. No entry is read.
Result<void, ControlError> list_folder(std::string_view folder) {
  DIR* dir = ::opendir(std::string(folder).c_str());
  if (dir != nullptr) {
    ::closedir(dir);
    return {};
  }
  // errno is saved at once, since later calls may change it.
  const int code = errno;
  if (code == ENOENT) return control_error(ErrorCode::not_found, std::string(folder_missing));
  if (code == EACCES || code == EPERM) return control_error(ErrorCode::access_denied, std::string(folder_not_readable));
  return control_error(ErrorCode::invalid, fmt::format("Cannot read the project folder ({})", io_kind_text(code)));
}

// File systems that live on another machine: NFS, SMB/CIFS, 9p and FUSE (which may be anything).
bool is_network_file_system(const fs::path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return false;
  // Where f_type is a signed 32-bit number, a value such as 0xFF534D42 would be negative; the cast
  // makes it match its constant.
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x01021997UL:  // 9p
    case 0x65735546UL:  // FUSE
      return true;
    default: return false;
  }
}

bool is_network_path(const fs::path& folder) {
  const std::string& text = folder.native();
  // A path such as "//server/share" counts as a network path by its text alone, before the file
  // system is asked.
  return text.rfind("//", 0) == 0 || is_network_file_system(folder);
}

// At most max_certificate_bytes + 1 bytes of a regular file that is not a link; none on any failure or when
// the file holds more than the limit.
std::optional<std::string> read_certificate_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the file itself is a link, and O_NONBLOCK keeps it from
  // waiting on a named pipe that has no writer.
  kd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // The open descriptor is examined, not the path, so the file tested is the one that is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The extra byte tells a full file from an oversized one: 1048576 bytes pass, while a read that
  // reaches 1048577 is refused below.
  std::string bytes(max_certificate_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is repeated from the same position.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_certificate_bytes) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

}  // namespace

// Leaves the run state and the message of the status as they are.
void apply_project_info(ProjectStatus& status, const CheckedProject& checked) {
  status.name = checked.name;
  status.http_port = checked.http_port;
  if (checked.https) {
    status.https_port = checked.https_port;
    status.url = fmt::format("https://localhost:{}/", checked.https_port);
  } else {
    // An HTTPS port from an earlier check must go, or reserve_project_ports would still hold it
    // against other projects.
    status.https_port.reset();
    status.url = fmt::format("http://localhost:{}/", checked.http_port);
  }
  status.uploads = checked.uploads;
  status.report_output = checked.report_output;
}

std::string display_path(const fs::path& path) {
  std::string text = utf8_lossy(path.native());
  // The literal stands for four characters, a double backslash, a question mark and a backslash,
  // which is the length erased.
  if (text.rfind("\\\\?\\", 0) == 0) text.erase(0, 4);
  return text;
}

std::optional<std::string> certificate_fingerprint(const fs::path& pem_file) {
  auto text = read_certificate_file(pem_file);
  if (!text) return std::nullopt;
  // The BIO reads from the text without copying it, so the text must outlive it; it does, being
  // declared first. The size limit of the file keeps the cast to int in range.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                 &BIO_free);
  if (!bio) return std::nullopt;
  // Each round reads one PEM section. Sections before the certificate, such as a private key, are
  // passed over, and the end of the text or a malformed section gives none.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return std::nullopt;
    const bool is_certificate = std::strcmp(name, "CERTIFICATE") == 0;
    std::optional<std::string> fingerprint;
    if (is_certificate) {
      std::array<std::uint8_t, 32> digest{};
      unsigned int digest_length = 0;
      // The hash covers the decoded bytes of the section, so line breaks in the PEM text do not
      // change it.
      if (EVP_Digest(data, static_cast<std::size_t>(length), digest.data(), &digest_length, kd::crypto::sha256(),
                     nullptr) == 1)
        fingerprint = to_hex(digest);
    }
    // PEM_read_bio allocates these three for the caller, so they are freed in each round, before
    // the return as well.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // The first certificate decides: if its hash fails, the result is none and no later
    // certificate is tried.
    if (is_certificate) return fingerprint;
  }
}

Result<CheckedProject, ControlError> check_project_folder(std::string_view folder) {
  // The listing comes first because it tells a missing folder and denied access apart; the
  // failures after it are all reported as invalid.
  KD_CHECK(list_folder(folder));

  auto loaded = kd::project::open_project_folder(fs::path(std::string(folder)));
  if (!loaded)
    return control_error(ErrorCode::invalid, fmt::format("Cannot open the project: {}", loaded.error().text()));

  // Tests the folder as the load returned it, not the text that was passed in.
  if (is_network_path(loaded->folder)) return control_error(ErrorCode::invalid, std::string(not_on_local_drive));

  auto pages = kd::project::check_built_pages(*loaded);
  if (!pages) return control_error(ErrorCode::invalid, pages.error().user_message());

  const auto& settings = loaded->project.settings;
  CheckedProject checked;
  // The file is opened only when HTTPS is on and its path is a valid local one.
  if (settings.httpsActive && kd::project::is_valid_local_path(settings.certificateFile))
    checked.cert_sha256 = certificate_fingerprint(settings.certificateFile);
  checked.uuid = loaded->project.meta.project_uuid;
  checked.name = loaded->name;
  checked.folder = display_path(loaded->folder);
  checked.kdp_sha256 = loaded->kdpSha256;
  checked.built_at = pages->builtAt;
  checked.https = settings.httpsActive;
  // Copied even when HTTPS is off, so readers must look at the https flag before they use the
  // port.
  checked.https_port = settings.httpsPort;
  checked.http_port = settings.httpPort;
  checked.uploads = !loaded->project.uploadItems.empty();
  // Needs both a report and script code; reports alone leave it false.
  checked.report_output = !loaded->project.reports.empty() && kd::project::has_script_code(loaded->project.scripts);
  checked.auto_open_browser = settings.autoOpenBrowser;
  return checked;
}

}  // namespace kd::manager
