// metric_doc: the metrics tables of the reference pages (docs/scenario.md, docs/studies.md) from the
// metrics table.
//   metric_doc PAGE          rewrites the tables between the page's metrics markers
//   metric_doc --check PAGE  exits 1 when the page's tables differ from the metrics table
#include "results/metric_table.hpp"
#include "scenario/doc_tables.hpp"

int main(int argc, char** argv) { return selftune::sim::run_page_tool("metric_doc", argc, argv, selftune::sim::update_metric_tables); }
