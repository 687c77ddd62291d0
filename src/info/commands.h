// dorvex-info's four commands; each yields the exit status.
#pragma once

#include "info/base.h"
#include "info/options.h"
#include "info/output.h"

namespace dorvex::info {

int command_areas(const InfoOptions& o, Output* out);
int command_list(const InfoOptions& o, const AreaFiles& a, Output* out);
int command_show(const InfoOptions& o, const AreaFiles& a, const char* index_arg, Output* out);
int command_export(const InfoOptions& o, const AreaFiles& a, Output* out);

}  // namespace dorvex::info
