// The publish API error table.
#include "publish/base/api_error.hpp"

#include <array>

namespace kd::manager {

namespace {

// Maps the code word of a failed request to an HTTP status and a default text, and builds the JSON
// reply body with the help of the same table. The body builder asks the lookup for a text only
// when the error carries no message of its own. Rows hold views of string literals, so a returned
// text stays valid for the life of the program.
struct ErrorRow {
  std::string_view code;
  ApiErrorStatus status;
};

// The size is written out: a row too many does not compile, while one too few leaves a zeroed row
// that would answer an empty code word with status 0.
constexpr std::array<ErrorRow, 26> error_table{{
    {"bad_request", {400, "The request is not valid"}},
    {"unauthorized", {401, "The server does not accept this IDE key; pair with the server again"}},
    {"key_revoked", {401, "This IDE key was revoked on the server; pair with the server again"}},
    {"pairing_failed",
     {401, "The pairing code is wrong, expired or already used, or the connection is not to the server that shows "
           "the code"}},
    {"forbidden", {403, "This IDE key is not allowed to do this"}},
    {"not_found", {404, "Not found"}},
    {"project_not_found",
     {404, "The project is not registered on this server; add it in Kelvando Runtime Manager first"}},
    {"staging_not_found", {404, "The upload was not found or has expired; publish again"}},
    {"method_not_allowed", {405, "The request is not valid"}},
    {"version_conflict", {409, "The server has a different version of the project than this IDE last saw"}},
    {"staging_busy", {409, "Another publish to this project is in progress"}},
    {"project_busy", {409, "The project is busy on the server; try again in a moment"}},
    {"no_rollback", {409, "There is no previous version to roll back to"}},
    {"staging_not_ready", {409, "The upload is not ready for this step"}},
    {"staging_incomplete", {409, "Some files are missing on the server; upload them and commit again"}},
    {"payload_too_large", {413, "The request is too large"}},
    {"unsupported_media_type", {415, "The request content type is not valid"}},
    {"manifest_invalid", {422, "The file list is not valid"}},
    {"project_mismatch",
     {422, "The uploaded project is not the registered project (different project id or file name)"}},
    {"build_invalid", {422, "The project is not built: pages/build.json does not match the project file"}},
    {"file_mismatch", {422, "The uploaded file does not match its size or SHA-256"}},
    {"file_not_expected", {422, "The file is not in the publish file list"}},
    {"rate_limited", {429, "Too many requests; try again in a minute"}},
    {"apply_failed", {500, "The server could not apply the new version; the previous version was kept"}},
    {"not_implemented", {501, "The server does not support the transfer coding of the request body"}},
    {"insufficient_storage", {507, "The server does not have enough free disk space"}},
}};

// Also the answer for `internal`, the code of a default-made ApiError, which has no row above.
constexpr ApiErrorStatus unexpected_failure{500, "The server could not complete the request"};

}  // namespace

ApiErrorStatus api_error_status(std::string_view code) {
  // The first match wins, so a code needs a single row; `staging_busy` gives 409, while `internal`
  // runs through to 500.
  for (const ErrorRow& row : error_table)
    if (row.code == code) return row.status;
  return unexpected_failure;
}

nlohmann::json api_error_body(const ApiError& error) {
  nlohmann::json body = error.extras();
  // Set after the extras are copied, so an extra named `error` or `message` can't replace the real
  // one.
  body["error"] = std::string(error.code());
  // A message that is present but empty is sent as it is; only an absent one gets the default.
  body["message"] = error.message() ? *error.message() : std::string(api_error_status(error.code()).text);
  return body;
}

}  // namespace kd::manager
