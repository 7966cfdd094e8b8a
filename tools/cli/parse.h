// The talvo command reads the tools' grammar (tools/grammar/grammar.h), under its own namespace.
#pragma once

#include "tools/grammar/grammar.h"

namespace talvo::cli {
using namespace talvo::grammar;
}  // namespace talvo::cli
