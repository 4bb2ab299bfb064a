#include "host/desktop/color_scheme.hpp"

#include <gtest/gtest.h>

using namespace orlinde;

namespace {

TEST(ColorScheme, ReadsThePortalValueThroughItsWrappers) {
  struct Case {
    const char* trace;
    GVariant* value;
    ColorScheme want;
  };
  const Case cases[] = {
      {"dark", g_variant_new_uint32(1), ColorScheme::Dark},
      {"light", g_variant_new_uint32(2), ColorScheme::Light},
      {"no preference", g_variant_new_uint32(0), ColorScheme::NoPreference},
      {"unknown value", g_variant_new_uint32(7), ColorScheme::NoPreference},
      {"ReadOne: one variant", g_variant_new_variant(g_variant_new_uint32(1)), ColorScheme::Dark},
      {"Read: two variants", g_variant_new_variant(g_variant_new_variant(g_variant_new_uint32(1))), ColorScheme::Dark},
      {"wrong type", g_variant_new_variant(g_variant_new_string("dark")), ColorScheme::NoPreference},
      {"signed", g_variant_new_int32(1), ColorScheme::NoPreference},
  };
  for (const auto& c : cases) {
    g_variant_ref_sink(c.value);
    EXPECT_EQ(color_scheme_from_portal(c.value), c.want) << c.trace;
    g_variant_unref(c.value);
  }
  EXPECT_EQ(color_scheme_from_portal(nullptr), ColorScheme::NoPreference);

  // Wrapped deeper than any portal does: refused, not unwrapped without end.
  GVariant* deep = g_variant_new_uint32(1);
  for (int i = 0; i < 64; ++i) deep = g_variant_new_variant(deep);
  g_variant_ref_sink(deep);
  EXPECT_EQ(color_scheme_from_portal(deep), ColorScheme::NoPreference);
  g_variant_unref(deep);
}

TEST(ColorScheme, ThePortalDecidesAndGtkFillsIn) {
  EXPECT_TRUE(prefers_dark(ColorScheme::Dark, false));
  EXPECT_FALSE(prefers_dark(ColorScheme::Light, true));
  EXPECT_TRUE(prefers_dark(ColorScheme::NoPreference, true));
  EXPECT_FALSE(prefers_dark(ColorScheme::NoPreference, false));
}

}  // namespace
