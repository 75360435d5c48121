// `faxtiff import SRC DST [--normal]`: the program's command around ImportTiff.
#pragma once

#include <string>
#include <vector>

int RunImport(const std::vector<std::string>& args);
