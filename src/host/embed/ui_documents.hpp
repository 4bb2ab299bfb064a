// The documents built from ui/dist (generated at build time).
#pragma once

#include "host/embed/documents.hpp"

namespace orlinde {

EmbeddedTable ui_documents();

}  // namespace orlinde
