// The page content security policy: the directive table and the outside origins of the map features.
#include "kd/project/page_csp.hpp"

#include <algorithm>
#include <array>

namespace kd::project {

namespace {

// Outside origins of the map service and the web-font service that the interactive map loads.
constexpr std::string_view map_site_origin = "https://maps.google.com";
constexpr std::string_view map_api_origin = "https://maps.googleapis.com";
constexpr std::string_view map_content_origin = "https://maps.gstatic.com";
constexpr std::string_view map_api_wildcard = "https://*.googleapis.com";
constexpr std::string_view map_static_wildcard = "https://*.gstatic.com";
constexpr std::string_view map_main_wildcard = "https://*.google.com";
constexpr std::string_view map_user_content_wildcard = "https://*.googleusercontent.com";
constexpr std::string_view font_file_origin = "https://fonts.gstatic.com";
constexpr std::string_view font_style_origin = "https://fonts.googleapis.com";

// Entries after the eighth are neither used nor counted: ten unknown names give an ignored count
// of 8.
constexpr std::size_t csp_entries_looked_at = 8;

// The views own nothing, so they must refer to text that lives as long as the table, as literals
// and the constants above do.
struct Directive {
  std::string_view name;
  std::vector<std::string_view> base;
  std::vector<std::string_view> with_static;       // added by googleMapsStatic
  std::vector<std::string_view> with_interactive;  // added by googleMapsInteractive
};

// The directives in policy order.
const std::vector<Directive>& directives() {
  // Built on the first call and kept until the program ends, so the pointers from find_directive
  // stay valid. An empty base, as for worker-src, means the directive appears only when a feature
  // adds sources to it.
  static const std::vector<Directive> table = {
      {"default-src", {"'self'"}, {}, {}},
      {"script-src", {"'self'"}, {}, {"'unsafe-eval'", map_api_origin, map_content_origin}},
      {"style-src", {"'self'", "'unsafe-inline'"}, {}, {font_style_origin}},
      {"img-src",
       {"'self'", "data:", "blob:"},
       {map_site_origin, map_api_origin},
       {map_api_wildcard, map_static_wildcard, map_main_wildcard, map_user_content_wildcard}},
      {"font-src", {"'self'", "data:"}, {}, {font_file_origin}},
      {"connect-src", {"'self'"}, {}, {map_api_wildcard, "data:", "blob:"}},
      {"worker-src", {}, {}, {"'self'", "blob:"}},
      {"media-src", {"'self'", "blob:", "https:", "http:"}, {}, {}},
      {"frame-src", {"'self'", "https:", "http:"}, {}, {}},
      {"object-src", {"'none'"}, {}, {}},
      {"base-uri", {"'self'"}, {}, {}},
      {"form-action", {"'self'"}, {}, {}},
      {"frame-ancestors", {"'self'"}, {}, {}},
  };
  return table;
}

// Returns null for a name that is not in the table; append_csp_directive then uses the caller's
// base sources alone.
const Directive* find_directive(std::string_view name) {
  for (const Directive& d : directives()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

}  // namespace

PageCspRequest read_page_csp(const json::Value& build) {
  PageCspRequest request;
  const json::Value* list = build.find("pageCsp");
  // A missing list, or a value that is not an array, is no error: the result has no features and
  // an ignored count of 0.
  if (list == nullptr || !list->is_array()) return request;
  bool want_static = false, want_interactive = false;
  const json::Array& entries = list->as_array();
  // The loop only sets flags, so a feature named twice is still added once.
  for (std::size_t i = 0; i < entries.size() && i < csp_entries_looked_at; ++i) {
    const json::Value& e = entries[i];
    if (e.is_string() && e.as_string() == "googleMapsStatic") {
      want_static = true;
    } else if (e.is_string() && e.as_string() == "googleMapsInteractive") {
      want_interactive = true;
    } else {
      // Unknown names and entries that are not text are counted but do not fail the build's pages.
      ++request.ignored;
    }
  }
  // The features are added in this fixed order whatever the order in the file, so the same set
  // gives the same policy text.
  if (want_static) request.features.push_back(PageFeature::googleMapsStatic);
  if (want_interactive) request.features.push_back(PageFeature::googleMapsInteractive);
  return request;
}

// Appends one directive made of the given base and whatever the features add for that name. The
// base comes from the caller and may differ from the table's own.
void append_csp_directive(const PageFeatures& features, std::vector<std::string>& directives, std::string_view name,
                          const std::vector<std::string_view>& base) {
  std::vector<std::string_view> sources = base;
  if (const Directive* d = find_directive(name)) {
    for (PageFeature f : features) {
      for (std::string_view s : f == PageFeature::googleMapsStatic ? d->with_static : d->with_interactive) {
        // A source already present is skipped and keeps its first place. With both features
        // img-src grows from 3 sources to 3 + 2 + 4 = 9.
        if (std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
      }
    }
  }
  // A directive without sources must be left out, since a bare name in a policy allows nothing.
  // This happens to worker-src when the interactive map is not wanted.
  if (sources.empty()) return;
  std::string text(name);
  for (std::string_view s : sources) {
    text += ' ';
    text += s;
  }
  directives.push_back(std::move(text));
}

// Joins the directives in table order with "; " between them and none at the end. Without features
// the text has 12 of the 13 directives, as worker-src is empty.
std::string build_page_csp(const PageFeatures& features) {
  std::vector<std::string> parts;
  for (const Directive& d : directives()) append_csp_directive(features, parts, d.name, d.base);
  std::string policy;
  for (const std::string& p : parts) {
    if (!policy.empty()) policy += "; ";
    policy += p;
  }
  return policy;
}

}  // namespace kd::project
