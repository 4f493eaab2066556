// Tests of the SVG pictures: each is a well-formed SVG document, and the
// curves read back from it agree with responses computed here, directly
// from the design formulas, at a few points.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/filterbank/peaking_design.h"
#include "platform/testing/registry_test_support.h"
#include "tuning/blob_model.h"
#include "toolkit/cli_support.h"
#include "tools/cli/commands.h"
#include "tools/tuning/plot_figures.h"
#include "tools/tuning/plot_svg.h"
#include "tools/trace/trace.h"

// libplot keeps about 124 bytes per plotter (whatever is drawn) that its
// pl_deletepl_r does not free; they belong to the library, not to us.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libplot.so\n";
}

namespace velcvx::tools::plot {
namespace {

namespace bm = velcvx::tuning;
using Points = std::vector<std::pair<double, double>>;

// The curves of an SVG document: every <polyline> with more than two
// points, in document order (grid lines, ticks and legend samples are
// drawn as two-point lines). Fails the test unless the document parses as
// XML with an <svg> root in the SVG namespace.
std::vector<Points> curvesOf(const std::string& svg) {
  std::vector<Points> curves;
  xmlDocPtr doc = xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "plot.svg", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  EXPECT_NE(doc, nullptr) << "not well-formed XML";
  if (doc == nullptr) return curves;
  const xmlNode* root = xmlDocGetRootElement(doc);
  EXPECT_NE(root, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "svg");
  EXPECT_TRUE(root->ns != nullptr &&
              std::strcmp(reinterpret_cast<const char*>(root->ns->href), "http://www.w3.org/2000/svg") == 0);
  std::vector<const xmlNode*> pending = {root};
  while (!pending.empty()) {
    const xmlNode* node = pending.back();
    pending.pop_back();
    for (const xmlNode* child = node->last; child != nullptr; child = child->prev) {
      if (child->type == XML_ELEMENT_NODE) pending.push_back(child);
    }
    if (node->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(node->name), "polyline") != 0) {
      continue;
    }
    xmlChar* attribute = xmlGetProp(node, reinterpret_cast<const xmlChar*>("points"));
    if (attribute == nullptr) continue;
    Points points;
    std::istringstream in(reinterpret_cast<const char*>(attribute));
    std::string pair;
    while (in >> pair) {
      const std::size_t comma = pair.find(',');
      points.emplace_back(std::atof(pair.substr(0, comma).c_str()), std::atof(pair.substr(comma + 1).c_str()));
    }
    xmlFree(attribute);
    if (points.size() > 2) curves.push_back(std::move(points));
  }
  xmlFreeDoc(doc);
  return curves;
}

std::string render(const Figure& figure) {
  std::string svg;
  std::string problem;
  EXPECT_TRUE(renderSvg(figure, svg, problem)) << problem;
  return svg;
}

// |H| in dB at `hz` in a stream at `rate` of a cookbook peaking section,
// from the double-precision design at 44100 Hz (the built-in sets are
// designed for 44100 Hz and run unchanged at 48000 Hz).
double designDb(double centreHz, double fullGainDb, double q, int column, double hz, double rate) {
  const design::BiquadDesign d =
      design::peakingEq(centreHz, design::columnGainDb(fullGainDb, column), q, 44100.0);
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
  const std::complex<double> n = d.b0 + d.b1 * z1 + d.b2 * z1 * z1;
  const std::complex<double> m = 1.0 - d.negA1 * z1 - d.negA2 * z1 * z1;
  return 20.0 * std::log10(std::abs(n) / std::abs(m));
}

// Page units back to data values, from the panel's plot area and axis
// ranges alone (not through the code under test).
double dataX(const Panel& p, double page) {
  const double t = (page - p.left) / (p.right - p.left);
  if (!p.x.logarithmic) return p.x.min + t * (p.x.max - p.x.min);
  return p.x.min * std::pow(p.x.max / p.x.min, t);
}
double dataY(const Panel& p, double page) {
  return p.y.min + (page - p.bottom) / (p.top - p.bottom) * (p.y.max - p.y.min);
}

// The point of `curve` whose data x is nearest to `x`, in data values.
std::pair<double, double> nearest(const Points& curve, const Panel& panel, double x) {
  std::pair<double, double> best{0.0, 0.0};
  double distance = 1e300;
  for (const auto& [px, py] : curve) {
    const double dx = std::fabs(dataX(panel, px) - x);
    if (dx < distance) {
      distance = dx;
      best = {dataX(panel, px), dataY(panel, py)};
    }
  }
  return best;
}

TEST(PlotResponse, CurvesAgreeWithTheDesignAtChosenFrequencies) {
  const std::vector<int> steps = {0, 150, 400};
  for (const double rate : {44100.0, 48000.0}) {
    SCOPED_TRACE(rate);
    const Figure figure = responseFigure(bm::builtinBlob(), steps, rate);
    const std::vector<Points> curves = curvesOf(render(figure));
    ASSERT_EQ(curves.size(), 3 * steps.size());
    const Panel& panel = figure.panels.front();
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const int column = bm::columnForStep(steps[k]);
      for (double hz : {60.0, 544.0, 1000.0, 2525.0, 9000.0}) {
        SCOPED_TRACE(testing::Message() << "step " << steps[k] << " at " << hz << " Hz");
        const auto [f0, db0] = nearest(curves[3 * k], panel, hz);
        const auto [f1, db1] = nearest(curves[3 * k + 1], panel, hz);
        const auto [f2, db2] = nearest(curves[3 * k + 2], panel, hz);
        EXPECT_NEAR(f0 / hz, 1.0, 0.01);  // a curve point close to the frequency asked for
        const double s0 = designDb(544.0, 12.0, 1.0, column, f0, rate);
        const double s1 = designDb(2525.0, 19.0, 1.0, column, f1, rate);
        EXPECT_NEAR(db0, s0, 0.01);
        EXPECT_NEAR(db1, s1, 0.01);
        EXPECT_NEAR(db2, designDb(544.0, 12.0, 1.0, column, f2, rate) +
                             designDb(2525.0, 19.0, 1.0, column, f2, rate),
                    0.01);
      }
    }
  }
}

TEST(PlotResponse, FullBoostPeaksAtTheCentreWithItsGain) {
  // The curve's highest point, read back, is the section's centre and gain.
  const Figure figure = responseFigure(bm::builtinBlob(), {400}, 44100.0);
  const std::vector<Points> curves = curvesOf(render(figure));
  ASSERT_EQ(curves.size(), 3u);
  const Panel& panel = figure.panels.front();
  struct Expected {
    double hz, db;
  };
  const Expected kSections[] = {{544.0, 12.0}, {2525.0, 19.0}};
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    std::pair<double, double> top{0.0, -1e300};
    for (const auto& [px, py] : curves[s]) {
      if (dataY(panel, py) > top.second) top = {dataX(panel, px), dataY(panel, py)};
    }
    EXPECT_NEAR(top.first / kSections[s].hz, 1.0, 0.01);
    EXPECT_NEAR(top.second, kSections[s].db, 0.01);
  }
}

TEST(PlotLaw, CurvesFollowTheLawForASteadySine) {
  const bm::Blob blob = bm::builtinBlob();
  const Figure figure = lawFigure(blob, 44100.0);
  const std::vector<Points> curves = curvesOf(render(figure));
  ASSERT_EQ(curves.size(), 3u);  // 1 kHz, then the two section peaks
  const Panel& panel = figure.panels.front();
  // The law with the default header: 14.9404 dB at zero peak, falling
  // 0.00032 dB per unit of detector peak; the detector sees the sine through
  // both sections at full boost (unity input gain).
  const double tones[] = {1000.0, 544.0, 2525.0};
  for (int k = 0; k < 3; ++k) {
    for (double level : {-50.0, -30.0, -20.0, -12.0, -3.0}) {
      SCOPED_TRACE(testing::Message() << tones[k] << " Hz at " << level << " dBFS");
      const auto [x, boost] = nearest(curves[k], panel, level);
      const double detectorDb = designDb(544.0, 12.0, 1.0, 0, tones[k], 44100.0) +
                                designDb(2525.0, 19.0, 1.0, 0, tones[k], 44100.0);
      const double peak = 32768.0 * std::pow(10.0, (x + detectorDb) / 20.0);
      const double target = 14.9404 - 0.00032 * peak;
      const double expected = std::clamp(std::floor(target * 20.0), 0.0, 400.0) * 0.05;
      EXPECT_NEAR(boost, expected, 0.051);  // one step either way at a step edge
    }
  }
}

TEST(PlotTrace, PanelsCarryTheGainAndTheBoostOfEveryBlock) {
  std::vector<TraceRow> rows;
  for (int b = 0; b < 50; ++b) {
    TraceRow r;
    r.block = b;
    r.timeSeconds = b * 1024.0 / 48000.0;
    r.levelerOn = true;
    r.levelerGainQ28 = static_cast<int32_t>(268435456.0 * (1.0 + b / 25.0));
    r.boostStep = std::min(400, 60 * b);
    rows.push_back(r);
  }
  const Figure figure = traceFigure(rows);
  ASSERT_EQ(figure.panels.size(), 2u);
  const std::vector<Points> curves = curvesOf(render(figure));
  ASSERT_EQ(curves.size(), 2u);
  ASSERT_EQ(curves[0].size(), rows.size());
  ASSERT_EQ(curves[1].size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); i += 7) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(dataX(figure.panels[0], curves[0][i].first), rows[i].timeSeconds, 2e-3);
    EXPECT_NEAR(dataY(figure.panels[0], curves[0][i].second), levelerGainDb(rows[i].levelerGainQ28), 0.01);
    EXPECT_NEAR(dataY(figure.panels[1], curves[1][i].second), rows[i].boostStep * 0.05, 0.01);
  }
}

TEST(PlotTrace, CsvRoundTripsAndRefusesWhatIsNotATrace) {
  std::vector<TraceRow> rows = {{0, 0.0, false, 268435456, 0}, {1, 0.021333, true, 134217728, 60}};
  const std::string csv = formatTraceCsv(rows);
  EXPECT_EQ(csv,
            "block,time_s,leveler_on,leveler_gain_q28,leveler_gain_db,boost_step,boost_db\n"
            "0,0.000000,0,268435456,0.0000,0,0.00\n"
            "1,0.021333,1,134217728,-6.0206,60,3.00\n");
  std::vector<TraceRow> back;
  std::string problem;
  ASSERT_TRUE(parseTraceCsv(csv, back, problem)) << problem;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].levelerGainQ28, 134217728);
  EXPECT_EQ(back[1].boostStep, 60);
  EXPECT_TRUE(back[1].levelerOn);
  for (const char* bad : {"", "a,b\n", "block,time_s,leveler_on,leveler_gain_q28,leveler_gain_db,boost_step,boost_db\n1,2\n",
                          "block,time_s,leveler_on,leveler_gain_q28,leveler_gain_db,boost_step,boost_db\n0,0,0,1,0,401,0\n",
                          // Times the writer could not write back (found by fuzz_trace_csv) or draw.
                          "block,time_s,leveler_on,leveler_gain_q28,leveler_gain_db,boost_step,boost_db\n1,1e308,1,1,0,1,0\n",
                          "block,time_s,leveler_on,leveler_gain_q28,leveler_gain_db,boost_step,boost_db\n1,nan,1,1,0,1,0\n",
                          "block,time_s,leveler_on,leveler_gain_q28,leveler_gain_db,boost_step,boost_db\n1,inf,1,1,0,1,0\n",
                          "block,time_s,leveler_on,leveler_gain_q28,leveler_gain_db,boost_step,boost_db\n1,-0.5,1,1,0,1,0\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseTraceCsv(bad, back, problem));
  }
}

TEST(PlotAxes, TicksAreNiceAndLabelled) {
  EXPECT_EQ(ticksFor(Axis{"", 20.0, 20000.0, true}),
            (std::vector<double>{20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000}));
  EXPECT_EQ(ticksFor(Axis{"", 0.0, 25.0, false}), (std::vector<double>{0, 5, 10, 15, 20, 25}));
  EXPECT_EQ(ticksFor(Axis{"", -60.0, 0.0, false}),
            (std::vector<double>{-60, -50, -40, -30, -20, -10, 0}));
  EXPECT_EQ(tickLabel(2000.0, true), "2k");
  EXPECT_EQ(tickLabel(20.0, true), "20");
  EXPECT_EQ(tickLabel(-2.5, false), "-2.5");
}

int plotCommand(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"plot"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = runPlot(static_cast<int>(all.size()), argv.data());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return code;
}

std::string readText(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes;
  std::string problem;
  EXPECT_TRUE(cli::readInput(path.string(), bytes, problem)) << problem;
  return std::string(bytes.begin(), bytes.end());
}

TEST(PlotCommand, WritesEachPictureAndRefusesBadInput) {
  const platform::registry_test::TempRegistryRoot store;  // a private store and folder
  const std::filesystem::path dir = store.base();
  const std::string response = (dir / "r.svg").string();
  ASSERT_EQ(plotCommand({"response", response, "--steps", "0,400", "--rate", "48000"}), 0);
  EXPECT_EQ(curvesOf(readText(response)).size(), 6u);
  EXPECT_EQ(plotCommand({"response", response}), 1);  // exists: kept without --force
  EXPECT_EQ(plotCommand({"response", response, "--force"}), 0);

  const std::string law = (dir / "l.svg").string();
  ASSERT_EQ(plotCommand({"law", law}), 0);
  EXPECT_EQ(curvesOf(readText(law)).size(), 3u);

  const std::string csv = (dir / "t.csv").string();
  {
    std::ofstream out(csv);
    out << formatTraceCsv({{0, 0.0, true, 268435456, 0}, {1, 0.02, true, 300000000, 60},
                           {2, 0.04, true, 320000000, 120}});
  }
  const std::string trace = (dir / "t.svg").string();
  ASSERT_EQ(plotCommand({"trace", csv, trace}), 0);
  EXPECT_EQ(curvesOf(readText(trace)).size(), 2u);

  // A blob that fails its checks is not drawn.
  bm::Blob bad = bm::builtinBlob();
  bad.at(bm::kNegA2, 1, 0) = -1.0f;
  const std::vector<uint8_t> bytes = bm::encode(bad);
  const std::string badBlob = (dir / "bad.bin").string();
  std::ofstream(badBlob, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(plotCommand({"response", (dir / "x.svg").string(), "--blob", badBlob}), 1);
  EXPECT_EQ(plotCommand({"response", (dir / "x.svg").string(), "--from-store"}), 1);  // empty store
  EXPECT_EQ(plotCommand({"trace", badBlob, (dir / "y.svg").string()}), 1);            // not a trace
  EXPECT_FALSE(std::filesystem::exists(dir / "x.svg"));

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"pie", "x.svg"}, {"response"}, {"response", "x.svg", "--steps", "401"},
           {"response", "x.svg", "--steps", "1,"}, {"law", "x.svg", "--rate", "abc"},
           {"trace", "t.csv"}, {"response", "x.svg", "--blob", "a", "--from-store"}}) {
    SCOPED_TRACE(args.empty() ? std::string("(none)") : args.front());
    EXPECT_EQ(plotCommand(args), 2);
  }
}

}  // namespace
}  // namespace velcvx::tools::plot
