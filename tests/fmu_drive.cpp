// Runs an FMU with nothing but our importer, for the self-containedness test: every input set to 0.25, a
// few steps at the default step size, the outputs printed; then the folder it was unpacked into and every
// shared object the process loaded, so that the test can tell where each came from.
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "importer.hpp"

using namespace selftune::fmi;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fmu_drive FILE.fmu STEPS\n");
        return 2;
    }
    try {
        Fmu fmu(argv[1]);
        const ModelDescription& md = fmu.description();
        std::vector<uint32_t> in, out;
        for (const Variable& v : md.variables) {
            if (v.causality == "input") in.push_back(v.value_reference);
            if (v.causality == "output") out.push_back(v.value_reference);
        }
        const double h = md.step_size.value_or(1.0);
        {
            FmuInstance inst(fmu, "drive");
            inst.enter_initialization(0.0);
            inst.exit_initialization();
            for (int k = 0; k < std::atoi(argv[2]); ++k) {
                inst.set(in, std::vector<double>(in.size(), 0.25));
                for (double y : inst.get(out)) std::printf("%.17g ", y);
                std::printf("\n");
                inst.do_step(k * h, h);
            }
            // While the instance lives, with its block plug-in loaded.
            std::printf("unpacked: %s\n", fmu.dir().c_str());
            dl_iterate_phdr(
                [](dl_phdr_info* info, size_t, void*) {
                    if (info->dlpi_name && *info->dlpi_name) std::printf("loaded: %s\n", info->dlpi_name);
                    return 0;
                },
                nullptr);
            inst.terminate();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fmu_drive: %s\n", e.what());
        return 1;
    }
    return 0;
}
