// The dialog-parameter rules of the descriptor: present, finite counts, factors and sample periods, counts
// and sample periods in range.
#include "param_rules.hpp"

#include <cmath>
#include <cstdio>

namespace selftune {

// Stops at the first failure and leaves msg untouched on success. A parameter passes the emptiness
// test first, then the tests of its own kind, so each later test can rely on values[i][0] being
// there.
bool check_params(const BlockDescriptor& b, const double* const* values, const size_t* counts, char* msg,
                  int size) {
    for (int i = 0; i < b.num_params && i < kMaxParams; ++i) {
        const char* name = b.params ? b.params[i].name : "?";
        if (values[i] == nullptr || counts[i] == 0) {
            std::snprintf(msg, size, "%s: parameter %d (%s) is empty; it needs a value", b.name, i + 1, name);
            return false;
        }
        // Without a parameter table there is no kind or range to test, so such a block gets the
        // emptiness check only and its messages show "?" as the name.
        if (!b.params) continue;
        const ParamInfo& param = b.params[i];
        const double v = values[i][0];
        if (param.kind == ParamKind::FiniteReal && !std::isfinite(v)) {
            std::snprintf(msg, size, "%s: parameter %d (%s) must be a finite number, got %.17g", b.name, i + 1, name, v);
            return false;
        }
        // The comparison v > 0.0 alone would let infinity through, hence isfinite. 0 and -2 fail
        // here, while -1 passes and is exempted from the range test below as well.
        if (param.kind == ParamKind::SamplePeriod && !(std::isfinite(v) && (v > 0.0 || v == -1.0))) {
            std::snprintf(msg, size,
                          "%s: parameter %d (%s) must be a positive sample period (or -1, inherited), got %.17g",
                          b.name, i + 1, name, v);
            return false;
        }
        // A positive period so small or so large that the step times k*T0 cannot be represented.
        if (param.kind == ParamKind::SamplePeriod && v != -1.0 &&
            !(v >= ST_MIN_SAMPLE_PERIOD && v <= ST_MAX_SAMPLE_PERIOD)) {
            std::snprintf(msg, size,
                          "%s: parameter %d (%s) must be a sample period from %g s to %g s (or -1, inherited), got %.17g",
                          b.name, i + 1, name, ST_MIN_SAMPLE_PERIOD, ST_MAX_SAMPLE_PERIOD, v);
            return false;
        }
        if (param.kind == ParamKind::Count) {
            if (!std::isfinite(v)) {
                std::snprintf(msg, size, "%s: parameter %d (%s) must be a finite count, got %.17g", b.name, i + 1,
                              name, v);
                return false;
            }
            // Compare before truncating: a huge double has no int value.
            if (v >= static_cast<double>(param.max) + 1.0) {
                // The limit is max + 1 because the fraction is dropped later: with max = 5, 5.9
                // counts as 5 and passes, while 6.0 is refused.
                std::snprintf(msg, size, "%s: parameter %d (%s) must be at most %d, got %.17g", b.name, i + 1, name,
                              param.max, v);
                return false;
            }
            // at_least is compared with the value as given, before truncation, unlike min below.
            // With at_least = 0, -0.5 is refused here although it would truncate to 0.
            if (v < param.at_least) {
                std::snprintf(msg, size, "%s: parameter %d (%s) must be at least %.17g, got %.17g", b.name, i + 1,
                              name, param.at_least, v);
                return false;
            }
            // The truncated value counts: 0.5 is 0 and -0.5 is 0 too.
            if (std::trunc(v) < static_cast<double>(param.min)) {
                std::snprintf(msg, size, "%s: parameter %d (%s) must be at least %d, got %.17g", b.name, i + 1, name,
                              param.min, v);
                return false;
            }
        }
    }
    return true;
}

} // namespace selftune
