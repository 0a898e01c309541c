// The page content security policy from the pageCsp list of build.json.
#include "kd/json_parse.hpp"
#include "kd/project/page_csp.hpp"

#include <gtest/gtest.h>

namespace kd::project {
namespace {

// The exact policy for a page that asks for nothing. Directive order and spacing matter, because
// the test compares the whole string.
constexpr std::string_view policy_without_features =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'self' blob: https: http:; frame-src 'self' https: http:; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'";

// The text must be valid JSON, since the parsed document is dereferenced to read the list.
PageCspRequest request_of(std::string_view build_json) {
  auto doc = json::parse(build_json);
  EXPECT_TRUE(doc);
  return read_page_csp(*doc);
}

TEST(PageCsp, WithoutFeatures) {
  // A missing, null or wrongly shaped pageCsp counts as an empty list. Nothing is added to
  // ignored, which counts bad entries inside a list.
  for (const char* doc : {R"({})", R"({"pageCsp": null})", R"({"pageCsp": {"a": 1}})", R"([1])", R"({"pageCsp": []})"}) {
    const PageCspRequest r = request_of(doc);
    EXPECT_TRUE(r.features.empty()) << doc;
    EXPECT_EQ(r.ignored, 0u) << doc;
  }
  EXPECT_EQ(build_page_csp({}), policy_without_features);
}

TEST(PageCsp, FeaturesAreASetInFixedOrder) {
  const PageCspRequest r =
      request_of(R"({"pageCsp": ["googleMapsInteractive", "googleMapsInteractive", "googleMapsStatic"]})");
  // The input names the interactive feature first and twice; the result holds each feature once,
  // static first, and the repeat is not counted as ignored.
  EXPECT_EQ(r.features, (PageFeatures{PageFeature::googleMapsStatic, PageFeature::googleMapsInteractive}));
  EXPECT_EQ(r.ignored, 0u);
  const std::string policy = build_page_csp(r.features);
  // The two origins of the static feature come first, followed by those the interactive one adds.
  EXPECT_NE(policy.find("; img-src 'self' data: blob: https://maps.google.com https://maps.googleapis.com "
                        "https://*.googleapis.com https://*.gstatic.com https://*.google.com "
                        "https://*.googleusercontent.com; "),
            std::string::npos)
      << policy;
  // The interactive feature also brings a worker-src directive, which the plain policy lacks. The
  // search text runs on into media-src to pin its position.
  EXPECT_NE(policy.find("; connect-src 'self' https://*.googleapis.com data: blob:; worker-src 'self' blob:; "
                        "media-src "),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("script-src 'self' 'unsafe-eval' https://maps.googleapis.com https://maps.gstatic.com;"),
            std::string::npos);
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' https://fonts.googleapis.com;"), std::string::npos);
  EXPECT_NE(policy.find("font-src 'self' data: https://fonts.gstatic.com;"), std::string::npos);
}

TEST(PageCsp, StaticMapsOnlyAddImageOrigins) {
  EXPECT_EQ(build_page_csp({PageFeature::googleMapsStatic}),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: "
            "https://maps.google.com https://maps.googleapis.com; font-src 'self' data:; connect-src 'self'; "
            "media-src 'self' blob: https: http:; frame-src 'self' https: http:; object-src 'none'; base-uri 'self'; "
            "form-action 'self'; frame-ancestors 'self'");
}

TEST(PageCsp, OnlyTheFirstEightEntriesCount) {
  // The ninth entry is not looked at, so ignored is 8 and not 9.
  const PageCspRequest nine = request_of(R"({"pageCsp": ["a", "b", "c", "d", "e", "f", "g", "h", "i"]})");
  EXPECT_EQ(nine.ignored, 8u);
  // The one valid name is ninth and therefore has no effect. The eight before it all count as
  // ignored: values that are not strings, unknown names, and GoogleMapsStatic, whose capital G
  // does not match.
  const PageCspRequest late =
      request_of(R"({"pageCsp": ["a", 1, null, {}, [], "x", "y", "GoogleMapsStatic", "googleMapsInteractive"]})");
  EXPECT_TRUE(late.features.empty());
  EXPECT_EQ(late.ignored, 8u);
}

}  // namespace
}  // namespace kd::project
