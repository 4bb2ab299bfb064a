// The i18n subsystem for the composition root: owns the catalog service for
// the whole run and registers its bridge commands.
// Thread: loop thread only.
#pragma once

#include <memory>

#include "app/app_context.hpp"
#include "i18n/catalog.hpp"

namespace orlinde {

class I18nModule : public Module {
 public:
  explicit I18nModule(AppContext& ctx);
  Catalog& catalog() { return catalog_; }

 private:
  Catalog catalog_;
};

}  // namespace orlinde
