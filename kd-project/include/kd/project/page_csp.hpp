// The content security policy of a project's pages: fixed, except for the map features the pages ask for.
#pragma once

#include "kd/json_value.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kd::project {

// In this order; a set is a list without repeats in this order.
enum class PageFeature { googleMapsStatic, googleMapsInteractive };
using PageFeatures = std::vector<PageFeature>;

struct PageCspRequest {
  PageFeatures features;
  std::uint64_t ignored = 0;  // entries looked at and not recognised
};

// The features that `pageCsp` of build.json asks for (its first 8 entries). Never fails.
PageCspRequest read_page_csp(const json::Value& build);

// The policy text for a feature set.
std::string build_page_csp(const PageFeatures& features);

// Appends the directive `name` with `base` and what the features add to it, unless it has no sources.
void append_csp_directive(const PageFeatures& features, std::vector<std::string>& directives, std::string_view name,
                          const std::vector<std::string_view>& base);

}  // namespace kd::project
