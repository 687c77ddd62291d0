// Small file helpers of the benchmark tools.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace dorvex::bench {

inline std::vector<std::string> sorted_entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace dorvex::bench
