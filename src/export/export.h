// The bent genetic and the residual matrix in other programs' layouts, as text in
// memory: CSV with names, the full rows of a parameter file, and row-wise lower
// triangles of starting values. The caller writes the text where it belongs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vcshrink {

enum class ExportFormat { Csv, Blupf90, Asreml };

// "csv", "blupf90" or "asreml"; none for anything else.
std::optional<ExportFormat> export_format(std::string_view name);

// genetic and residual: n x n, row by row. names: n names, or empty for trait_1 ...
// trait_n. Numbers in their shortest round-trip form; lines end with a line feed.
std::string export_text(ExportFormat format, int n, const std::vector<std::string>& names,
                        const std::vector<double>& genetic, const std::vector<double>& residual);

}  // namespace vcshrink
