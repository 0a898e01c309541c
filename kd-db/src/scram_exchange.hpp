// The client side of a SCRAM-SHA-256 login without channel binding, which the login relay runs itself so
// that the key derivation goes in short steps it can stop: the messages, the derivation and the check of the
// server's signature.
#pragma once

#include "kd/db/db_error.hpp"
#include "kd/result.hpp"
#include "kd/secret_text.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kd::db {

inline constexpr std::string_view scram_mechanism = "SCRAM-SHA-256";

class ScramExchange {
 public:
  // PostgreSQL derives with 4096 iterations unless raised. At under a microsecond an iteration this many
  // take several seconds; more could hardly finish within the 10 s of a login: they are refused before any
  // work.
  static constexpr std::uint32_t max_iterations = 10'000'000;
  // One step of the derivation (a few milliseconds), between which the relay looks at its time-out.
  static constexpr std::uint32_t iterations_per_step = 4096;

  explicit ScramExchange(std::string_view password);
  ~ScramExchange();
  ScramExchange(const ScramExchange&) = delete;
  ScramExchange& operator=(const ScramExchange&) = delete;

  // The body of the SASLInitialResponse: the mechanism and the client-first-message.
  std::vector<unsigned char> initial_response();
  // Reads the server-first-message: the nonce must extend ours, the salt be base64 and the count at most
  // max_iterations. Invalid data otherwise.
  Result<void, IoCause> take_server_first(std::string_view message);
  // One step of the key derivation; true when it is complete.
  bool derive_step();
  // The body of the SASLResponse: the client-final-message with the proof (the derivation is complete).
  std::vector<unsigned char> final_response();
  // Checks the server-final-message: the server proves that it knows the password.
  Result<void, IoCause> check_server_final(std::string_view message);

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest hmac(const Digest& key, std::string_view data) const;

  // Each message in its turn; one out of turn is malformed.
  enum class Stage { start, sent_first, got_server_first, sent_final };
  Stage stage_ = Stage::start;
  SecretText password_;
  std::string client_nonce_;
  std::string client_first_bare_;
  std::string server_first_;
  std::string nonce_;
  std::string salt_;
  std::uint32_t iterations_ = 0;
  std::uint32_t done_ = 0;
  Digest block_{};   // the last U of the derivation
  Digest salted_{};  // the XOR of every U so far: the salted password once done
  Digest server_signature_{};
  void* mac_ = nullptr;  // the HMAC context keyed with the password (EVP_MAC_CTX)
};

// The password as SCRAM uses it: SASLprep of a UTF-8 text, or the bytes as they are when they are ASCII,
// not UTF-8, or refused by SASLprep (a prohibited or unassigned character), as the server prepared it when
// the password was set.
std::string sasl_prepare(std::string_view password);

}  // namespace kd::db
