// Exit statuses of every selftune command, and the one place where an error becomes one.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace selftune::app {

enum ExitStatus : int {
    kOk = 0,
    kIoFailure = 1,  // a file or standard output could not be read or written
    kUsageError = 2, // the command line, the scenario or a block's parameters are not usable
    kLoopFailed = 3, // the simulated loop failed while it ran
};

// A command line that cannot be carried out as given (a value that is not a number, a misplaced --).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Usage, scenario, block and identification errors and data files in a wrong format give 2; a run stopped
// by SIGINT or SIGTERM 128 + the signal; anything else (reading, writing: a data file that cannot be read, a
// .mat file that cannot be written) 1.
int exit_status_for(const std::exception& e);

// Text from outside the program (a scenario's name, a file's header, an input line) made safe to print on a
// terminal: control characters (C0 other than newline and tab, DEL, C1) and bytes that are not UTF-8 are
// written as \xNN, so no escape sequence reaches the terminal; every other character stays as it is.
std::string terminal_text(std::string_view text);

// Prints "selftune: <context><message>" on standard error, after what standard output already holds
// (nothing for a run stopped by a signal), and returns the error's exit status.
int report_error(const std::string& context, const std::exception& e);

// Runs one command; an error it throws is reported after `context`, the command's name ("simulate: ",
// "eval: "), and becomes its exit status.
template <class Command>
int run_command(const std::string& context, Command&& command) {
    try {
        return command();
    } catch (const std::exception& e) {
        return report_error(context, e);
    }
}

// Standard output that could not be written is a failure, not a result: the status after flushing it.
int finish_output(int status);

// For the commands whose results are files (simulate, compare, sweep): their standard output only reports
// what the command did, so one that cannot be written is said on standard error and the status stays the
// command's, which tells what the output folder holds (0: the new results are all in place).
int finish_report(int status);

} // namespace selftune::app
