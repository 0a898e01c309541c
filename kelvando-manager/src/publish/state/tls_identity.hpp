// The TLS identity of the publish listener: the self-signed certificate and its protected key in the
// publish folder, the fingerprint, and the server TLS configurations.
#pragma once

#include "kd/result.hpp"
#include "publish/state/server_tls.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kd::manager {

inline constexpr std::string_view tls_cert_file_name = "tls-cert.der";
inline constexpr std::string_view tls_key_file_name = "tls-key.dpapi";
inline constexpr std::string_view store_target = "kelvando_manager::publish::store";
// The label the TLS key is protected with; unprotecting needs the same one.
inline constexpr std::string_view tls_key_protection_label = "qarvimo-stencil-wax-dome-z9";

struct TlsIdentity {
  std::string fingerprint;  // SHA-256 of the certificate's DER bytes, lower-case hex
  std::shared_ptr<ServerTls> tls;
};

// Loads the stored pair, or makes and stores a new one when a file is missing, the key cannot be
// unprotected or the certificate is not the key's. The error text ends the publish service's load.
Result<TlsIdentity, ErrorText> load_tls_identity(const std::filesystem::path& publish_folder);

}  // namespace kd::manager
