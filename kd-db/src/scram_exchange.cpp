// SCRAM-SHA-256 on the client's side: nonce, client-first and client-final messages, the salted password
// derived a step at a time, and the server's signature.
#include "scram_exchange.hpp"

#include "kd/crypto_algorithms.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <fmt/format.h>

#include <charconv>
#include <memory>

namespace kd::db {

namespace {

constexpr std::size_t nonce_bytes = 18;
// "n,," (no channel binding, no authorization identity) and its base64 form in the client-final-message.
constexpr std::string_view gs2_header = "n,,";
constexpr std::string_view gs2_header_base64 = "biws";

EVP_MAC_CTX* as_mac(void* p) { return static_cast<EVP_MAC_CTX*>(p); }

IoCause invalid(std::string detail) {
  return IoCause{IoError::of_kind(IoKind::invalid_data, "invalid message from the database server"), false,
                 std::move(detail)};
}

IoCause malformed() { return invalid("the server's SCRAM-SHA-256 message is malformed"); }

// An HMAC-SHA-256 context keyed with `key`; null when OpenSSL cannot make one.
EVP_MAC_CTX* new_hmac(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  if (!ctx) return nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  static const unsigned char no_key = 0;
  const auto* bytes = key.empty() ? &no_key : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx, bytes, key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// One MAC of `data` with the context's key (the context is set back to that key first).
void mac_into(EVP_MAC_CTX* ctx, const unsigned char* data, std::size_t size, unsigned char* out) {
  std::size_t length = 0;
  if (!ctx || EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx, data, size) != 1 ||
      EVP_MAC_final(ctx, out, &length, 32) != 1) {
    OPENSSL_cleanse(out, 32);  // a failed MAC gives a proof the server refuses
  }
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Strict base64 (padded, no white space); nothing for anything else.
std::optional<std::string> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The value of the attribute `name` at the start of `rest` ("r=..."), which moves past it and its comma.
std::optional<std::string_view> attribute(std::string_view& rest, char name) {
  if (rest.size() < 2 || rest[0] != name || rest[1] != '=') return std::nullopt;
  std::size_t end = rest.find(',');
  std::string_view value = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return value;
}

bool printable_nonce(std::string_view nonce) {
  for (char c : nonce) {
    if (c < 0x21 || c > 0x7E || c == ',') return false;
  }
  return true;
}

}  // namespace

ScramExchange::ScramExchange(std::string_view password) : password_(sasl_prepare(password)) {
  unsigned char raw[nonce_bytes];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // No random bytes: a nonce the server still accepts, but one no other login shares by chance is not
    // promised; OpenSSL failing here fails much else first.
    OPENSSL_cleanse(raw, sizeof raw);
  }
  client_nonce_ = base64(raw, sizeof raw);
  client_first_bare_ = "n=,r=" + client_nonce_;  // the server takes the user of the startup message
  mac_ = new_hmac(password_.view());
}

ScramExchange::~ScramExchange() {
  EVP_MAC_CTX_free(as_mac(mac_));
  OPENSSL_cleanse(block_.data(), block_.size());
  OPENSSL_cleanse(salted_.data(), salted_.size());
}

std::vector<unsigned char> ScramExchange::initial_response() {
  std::string first = std::string(gs2_header) + client_first_bare_;
  std::vector<unsigned char> body(scram_mechanism.begin(), scram_mechanism.end());
  body.push_back(0);
  auto length = static_cast<std::uint32_t>(first.size());
  for (int shift : {24, 16, 8, 0}) body.push_back(static_cast<unsigned char>(length >> shift));
  body.insert(body.end(), first.begin(), first.end());
  stage_ = Stage::sent_first;
  return body;
}

Result<void, IoCause> ScramExchange::take_server_first(std::string_view message) {
  if (stage_ != Stage::sent_first) return malformed();
  std::string_view rest = message;
  auto nonce = attribute(rest, 'r');
  auto salt = nonce ? attribute(rest, 's') : std::nullopt;
  auto count = salt ? attribute(rest, 'i') : std::nullopt;
  if (!count || !rest.empty()) return malformed();
  if (nonce->size() <= client_nonce_.size() || !nonce->starts_with(client_nonce_) || !printable_nonce(*nonce)) {
    return malformed();
  }
  auto salt_bytes = unbase64(*salt);
  if (!salt_bytes) return malformed();
  std::uint64_t iterations = 0;
  auto [end, ec] = std::from_chars(count->data(), count->data() + count->size(), iterations);
  bool all_digits = !count->empty() && end == count->data() + count->size();
  if (!all_digits || ec == std::errc::invalid_argument || (ec == std::errc() && iterations == 0)) return malformed();
  if (ec == std::errc::result_out_of_range || iterations > max_iterations) {
    return invalid(fmt::format("the server asked for {} SCRAM-SHA-256 iterations; at most {} are accepted", *count,
                               max_iterations));
  }
  server_first_ = std::string(message);
  nonce_ = std::string(*nonce);
  salt_ = std::move(*salt_bytes);
  iterations_ = static_cast<std::uint32_t>(iterations);
  stage_ = Stage::got_server_first;
  return {};
}

bool ScramExchange::derive_step() {
  if (done_ == 0 && iterations_ > 0) {
    std::string first = salt_ + std::string("\0\0\0\1", 4);  // U1 = HMAC(password, salt || INT(1))
    mac_into(as_mac(mac_), reinterpret_cast<const unsigned char*>(first.data()), first.size(), block_.data());
    salted_ = block_;
    done_ = 1;
  }
  std::uint32_t stop = iterations_ - done_ > iterations_per_step ? done_ + iterations_per_step : iterations_;
  for (; done_ < stop; ++done_) {
    mac_into(as_mac(mac_), block_.data(), block_.size(), block_.data());
    for (std::size_t i = 0; i < salted_.size(); ++i) salted_[i] ^= block_[i];
  }
  return done_ >= iterations_;
}

ScramExchange::Digest ScramExchange::hmac(const Digest& key, std::string_view data) const {
  Digest out{};
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
      new_hmac(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())), &EVP_MAC_CTX_free);
  mac_into(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::vector<unsigned char> ScramExchange::final_response() {
  std::string without_proof = fmt::format("c={},r={}", gs2_header_base64, nonce_);
  std::string auth_message = client_first_bare_ + "," + server_first_ + "," + without_proof;
  Digest client_key = hmac(salted_, "Client Key");
  Digest stored_key{};
  unsigned int stored_length = 0;
  if (EVP_Digest(client_key.data(), client_key.size(), stored_key.data(), &stored_length, kd::crypto::sha256(),
                 nullptr) != 1) {
    OPENSSL_cleanse(stored_key.data(), stored_key.size());
  }
  Digest proof = hmac(stored_key, auth_message);
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] ^= client_key[i];
  server_signature_ = hmac(hmac(salted_, "Server Key"), auth_message);
  std::string final_message = without_proof + ",p=" + base64(proof.data(), proof.size());
  OPENSSL_cleanse(client_key.data(), client_key.size());
  stage_ = Stage::sent_final;
  return std::vector<unsigned char>(final_message.begin(), final_message.end());
}

Result<void, IoCause> ScramExchange::check_server_final(std::string_view message) {
  if (stage_ != Stage::sent_final) return malformed();
  std::string_view rest = message;
  auto verifier = attribute(rest, 'v');
  auto signature = verifier ? unbase64(*verifier) : std::nullopt;
  if (!signature || !rest.empty()) return malformed();
  if (signature->size() != server_signature_.size() ||
      CRYPTO_memcmp(signature->data(), server_signature_.data(), server_signature_.size()) != 0) {
    return invalid("the server's SCRAM-SHA-256 signature is wrong: it does not know the password");
  }
  return {};
}

std::string sasl_prepare(std::string_view password) {
  bool ascii = true;
  for (char c : password) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(password);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t wide_length = 0;
  u_strFromUTF8(nullptr, 0, &wide_length, password.data(), static_cast<std::int32_t>(password.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(password);
  std::u16string wide(static_cast<std::size_t>(wide_length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), wide_length, nullptr, password.data(), static_cast<std::int32_t>(password.size()), &status);
  if (U_FAILURE(status)) return std::string(password);  // not UTF-8: the bytes as they are
  UStringPrepProfile* profile = usprep_openByType(USPREP_RFC4013_SASLPREP, &status);
  if (U_FAILURE(status)) return std::string(password);
  std::int32_t prepared_length = usprep_prepare(profile, wide.data(), wide_length, nullptr, 0, USPREP_DEFAULT,
                                                nullptr, &status);
  std::u16string prepared(static_cast<std::size_t>(prepared_length), u'\0');
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    prepared_length = usprep_prepare(profile, wide.data(), wide_length, prepared.data(), prepared_length,
                                     USPREP_DEFAULT, nullptr, &status);
  }
  usprep_close(profile);
  OPENSSL_cleanse(wide.data(), wide.size() * sizeof(char16_t));
  // Prohibited or unassigned characters: the bytes as they are.
  if (U_FAILURE(status)) return std::string(password);
  std::string out(static_cast<std::size_t>(prepared_length) * 3, '\0');
  std::int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, prepared.data(), prepared_length, &status);
  OPENSSL_cleanse(prepared.data(), prepared.size() * sizeof(char16_t));
  if (U_FAILURE(status)) return std::string(password);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace kd::db
