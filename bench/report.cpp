// Renders BENCHMARKS.md and its plot of the ratios from the JSON that the
// benchmarks wrote: every figure, every machine fact and every verdict of
// the report comes from that data, so a claim cannot outlive its figures.
//
//   report RUN1_DIR RUN2_DIR MARKDOWN_FILE SVG_FILE [LONGER_PASS_DIR]
//
// Each run's folder holds queues.json, handoff.json and waiting.json, the
// longer passes' folder queues.json alone. The view (report_view.h) is
// computed from the data; the prose is the template report.md.tmpl, built
// into the renderer, which places the view's figures in its sentences.
#include "fail.h"
#include "output.h"
#include "report_render.h"

#include <exception>
#include <string>

int main(int argc, char** argv)
try {
    if (argc != 5 && argc != 6)
        bench::fail("usage: report RUN1_DIR RUN2_DIR MARKDOWN_FILE SVG_FILE [LONGER_PASS_DIR]");
    bench::OutputFile md(argv[3]);
    bench::OutputFile svg(argv[4]);
    const bench::Rendered r = bench::render_report(bench::load_all(argc, argv));
    md.commit(r.markdown);
    svg.commit(r.svg);
    return 0;
} catch (const std::exception& e) {
    bench::fail(std::string("report: ") + e.what());
}
