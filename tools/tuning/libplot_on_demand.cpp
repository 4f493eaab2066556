// GNU libplot, loaded when the first figure is drawn rather than when the
// program starts: linked directly, it and the fourteen X libraries it needs
// were mapped into every run of every cvx command, a millisecond and more of
// each `cvx process` start-up. This file defines the libplot functions the
// plots call, each forwarding to the library's own, looked up once.
//
// Without the library, the functions fail as libplot does when it cannot
// make a plotter (null, or -1), and one message says why; the plots then
// report that they could not draw.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

// (plot.h needs FILE declared first.)
#include <plot.h>

namespace {

// The library, or null (with the message printed once).
void* library() {
  static void* const handle = [] {
    void* h = dlopen(VELCVX_LIBPLOT_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) h = dlopen(VELCVX_LIBPLOT_PATH, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) std::fprintf(stderr, "cvx: cannot load GNU libplot: %s\n", dlerror());
    return h;
  }();
  return handle;
}

template <typename Fn>
Fn lookUp(const char* name) {
  void* address = library() != nullptr ? dlsym(library(), name) : nullptr;
  Fn fn = nullptr;
  static_assert(sizeof fn == sizeof address);
  std::memcpy(&fn, &address, sizeof fn);
  return fn;
}

}  // namespace

// Defines `name` with libplot's own signature (from plot.h): it calls the
// library's function, or gives `failed` without the library.
#define VELCVX_ON_DEMAND(result, name, failed, parameters, arguments) \
  result name parameters {                                          \
    static const auto fn = lookUp<decltype(&::name)>(#name);        \
    return fn != nullptr ? fn arguments : failed;                   \
  }

extern "C" {
VELCVX_ON_DEMAND(plPlotterParams*, pl_newplparams, nullptr, (void), ())
VELCVX_ON_DEMAND(int, pl_deleteplparams, -1, (plPlotterParams * p), (p))
VELCVX_ON_DEMAND(int, pl_setplparam, -1, (plPlotterParams * p, const char* parameter, void* value),
                 (p, parameter, value))
VELCVX_ON_DEMAND(plPlotter*, pl_newpl_r, nullptr,
                 (const char* type, FILE* in, FILE* out, FILE* err, const plPlotterParams* p),
                 (type, in, out, err, p))
VELCVX_ON_DEMAND(int, pl_deletepl_r, -1, (plPlotter * pl), (pl))
VELCVX_ON_DEMAND(int, pl_openpl_r, -1, (plPlotter * pl), (pl))
VELCVX_ON_DEMAND(int, pl_closepl_r, -1, (plPlotter * pl), (pl))
VELCVX_ON_DEMAND(int, pl_erase_r, -1, (plPlotter * pl), (pl))
VELCVX_ON_DEMAND(int, pl_endpath_r, -1, (plPlotter * pl), (pl))
VELCVX_ON_DEMAND(int, pl_fspace_r, -1, (plPlotter * pl, double x0, double y0, double x1, double y1),
                 (pl, x0, y0, x1, y1))
VELCVX_ON_DEMAND(int, pl_fline_r, -1, (plPlotter * pl, double x0, double y0, double x1, double y1),
                 (pl, x0, y0, x1, y1))
VELCVX_ON_DEMAND(int, pl_fbox_r, -1, (plPlotter * pl, double x0, double y0, double x1, double y1),
                 (pl, x0, y0, x1, y1))
VELCVX_ON_DEMAND(int, pl_fmove_r, -1, (plPlotter * pl, double x, double y), (pl, x, y))
VELCVX_ON_DEMAND(int, pl_fcont_r, -1, (plPlotter * pl, double x, double y), (pl, x, y))
VELCVX_ON_DEMAND(int, pl_pencolorname_r, -1, (plPlotter * pl, const char* name), (pl, name))
VELCVX_ON_DEMAND(int, pl_linemod_r, -1, (plPlotter * pl, const char* s), (pl, s))
VELCVX_ON_DEMAND(int, pl_flinewidth_r, -1, (plPlotter * pl, double size), (pl, size))
VELCVX_ON_DEMAND(int, pl_fontname_r, -1, (plPlotter * pl, const char* s), (pl, s))
VELCVX_ON_DEMAND(double, pl_ffontsize_r, -1.0, (plPlotter * pl, double size), (pl, size))
VELCVX_ON_DEMAND(double, pl_ftextangle_r, -1.0, (plPlotter * pl, double angle), (pl, angle))
VELCVX_ON_DEMAND(int, pl_alabel_r, -1, (plPlotter * pl, int x, int y, const char* s), (pl, x, y, s))
}  // extern "C"
