// libFuzzer target: any bytes as the body of a publish request, through the pruning reader and the manifest
// check. The check gives the same outcome on the pruned value as on the whole value that the strict reader
// reads; the pruned value written and read again is the same value with the same outcome; an accepted
// request keeps the manifest's rules and, written as a body of its own, reads back as the same request.
#include "fuzz_checks.hpp"
#include "kd/json_parse.hpp"
#include "kd/text.hpp"
#include "kd/unicode.hpp"
#include "publish/base/label_text.hpp"
#include "publish/staging/manifest_paths.hpp"
#include "publish/staging/publish_body_reader.hpp"
#include "publish/staging/publish_contract.hpp"

#include <algorithm>

namespace {

using namespace kd::manager;
using kd::fuzz::require;

bool same_entries(const std::vector<ManifestEntry>& a, const std::vector<ManifestEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const ManifestEntry& x, const ManifestEntry& y) {
    return x.path == y.path && x.size == y.size && x.sha256 == y.sha256;
  });
}

bool same(const ManifestOutcome& a, const ManifestOutcome& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<PublishRequest>(&a)) {
    const auto& y = std::get<PublishRequest>(b);
    return x->base_seq == y.base_seq && x->force == y.force && x->note == y.note && same_entries(x->manifest, y.manifest);
  }
  if (auto* x = std::get_if<std::vector<ManifestProblem>>(&a)) {
    const auto& y = std::get<std::vector<ManifestProblem>>(b);
    return std::equal(x->begin(), x->end(), y.begin(), y.end(), [](const ManifestProblem& p, const ManifestProblem& q) {
      return p.index == q.index && p.path == q.path && p.code == q.code;
    });
  }
  return true;
}

// Levels of arrays and objects, the outermost counted.
std::size_t nesting(const kd::json::Value& v) {
  std::size_t deepest = 0;
  if (v.is_array())
    for (const auto& item : v.as_array()) deepest = std::max(deepest, nesting(item));
  else if (v.is_object())
    for (const auto& m : v.as_object()) deepest = std::max(deepest, nesting(m.value));
  else
    return 0;
  return deepest + 1;
}

void check_accepted(const PublishRequest& request) {
  require(!request.manifest.empty() && request.manifest.size() <= manifest_max_entries);
  require(request.base_seq <= max_json_integer);
  if (request.note) require(is_valid_label_text(*request.note, publish_note_max_chars));
  std::uint64_t total = 0;
  std::size_t project_files = 0;
  bool build_record = false;
  for (const ManifestEntry& e : request.manifest) {
    require(kd::is_valid_utf8(e.path) && !manifest_path_problem(e.path));
    require(e.size <= manifest_max_file_bytes && e.sha256.size() == 64);
    total += e.size;
    project_files += is_project_file_name(e.path) ? 1 : 0;
    build_record = build_record || e.path == build_record_path;
  }
  require(total <= manifest_max_total_bytes && project_files == 1 && build_record);
}

// The request as a client would send it, members in their usual order.
std::string body_text(const PublishRequest& request) {
  kd::json::Ordered manifest = kd::json::Ordered::array();
  for (const ManifestEntry& e : request.manifest)
    manifest.push_back(kd::json::Ordered{{"path", e.path}, {"size", e.size}, {"sha256", e.sha256}});
  kd::json::Ordered body = kd::json::Ordered::object();
  body["baseSeq"] = request.base_seq;
  body["force"] = request.force;
  if (request.note) body["note"] = *request.note;
  body["manifest"] = std::move(manifest);
  auto text = kd::json::to_compact_text(body);
  require(text.has_value());
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kd::fuzz::text_of(data, size);
  auto pruned = parse_publish_body(text);
  if (auto whole = kd::json::parse(text); whole && nesting(*whole) <= publish_body_max_depth) {
    require(pruned.has_value());
    require(same(validate_manifest(*whole), validate_manifest(*pruned)));
  }
  if (!pruned) return 0;
  const ManifestOutcome outcome = validate_manifest(*pruned);
  if (auto* problems = std::get_if<std::vector<ManifestProblem>>(&outcome)) {
    require(!problems->empty() && problems->size() <= manifest_max_problems);
    // The paths shown in the reply are whole characters of the path sent, cut to its limit.
    for (const ManifestProblem& p : *problems) {
      if (!p.path) continue;
      auto units = kd::unicode::utf16_length(*p.path);
      require(units && *units <= manifest_path_max_units);
    }
  }

  auto again = kd::fuzz::written_and_read_again(*pruned, parse_publish_body);
  require(same(validate_manifest(again), outcome));

  auto* request = std::get_if<PublishRequest>(&outcome);
  if (!request) return 0;
  check_accepted(*request);
  auto own = parse_publish_body(body_text(*request));
  require(own && same(validate_manifest(*own), outcome));
  return 0;
}
