// The .mat writer over libmatio, inside the module selftune_mat: what MatWriter and write_mat_file
// (mat_file.hpp) do, called through the module's entry points (mat_module.cpp).
#pragma once

#include "output/mat_file.hpp"

namespace selftune::sim {

void matio_write_file(const std::string& path, const std::vector<std::string>& names,
                      const std::vector<std::vector<double>>& columns, const std::vector<MatScalar>& summary,
                      const MatOptions& options);

class MatioWriter {
public:
    MatioWriter(const std::string& path, std::vector<std::string> names, const MatOptions& options);
    ~MatioWriter();
    MatioWriter(const MatioWriter&) = delete;
    MatioWriter& operator=(const MatioWriter&) = delete;
    void append(std::span<const double> row);
    void finish(const std::vector<MatScalar>& summary);
    std::size_t rows() const;
    const std::vector<std::string>& variables() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace selftune::sim
