// The two message catalogs as embedded at build time: the exact bytes of
// src/i18n/zh-CN.json and src/i18n/en.json (see tools/gen_catalogs.sh).
// Thread: any (constant data).
#pragma once

namespace orlinde::catalog_data {

extern const char kZhCN[];
extern const char kEn[];

}  // namespace orlinde::catalog_data
