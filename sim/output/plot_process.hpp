// A run's plot drawn into its publisher's temporary file, either in this process or in a child process
// forked for it, so that the plots of many runs (a sweep keeping each run's files) are drawn at once.
#pragma once

#include <string>

#include "output/publisher.hpp"
#include "results/prepared_run.hpp"
#include "results/results.hpp"

namespace selftune::sim {

// Where a run's plot is drawn. PLplot keeps its streams and drivers in process-wide state, so one process
// draws one plot at a time: `Here` waits for any other plot of this process to end; `Apart` draws in a
// child process forked for the plot, so that any number of threads draw at once. The first plot of the
// process is still drawn here (it loads the plot module and PLplot's driver once for every child), and so
// is a plot for which no child can be started (a limit on processes or open files).
enum class PlotPlace { Here, Apart };

// Draws the plot of the run (write_plot) into `f`, which must be open and empty, and leaves it open for the
// caller to finish. The bytes are the same wherever it is drawn. Throws what write_plot throws (a child's
// error comes back as the same type and message), PublishError "cannot write NAME: REASON" when a write of
// the plot failed (NAME as `files` shows it), std::runtime_error when a child ended without drawing it.
void draw_run_plot(Publisher& files, OutputFile& f, const PreparedRun& r, const PlotBuffer& buf, PlotPlace place);

} // namespace selftune::sim
