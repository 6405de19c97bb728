// Test-only program, built static for each platform: the binding's offset walk for
// every version it knows, printed as one JSON line per version and build, so that the
// 32-bit layouts can be checked under qemu-user where no 32-bit interpreter runs.
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "debug/tserver/xpy_c_api.h"

namespace {

void Print(const char* group, std::initializer_list<std::pair<const char*, XPy_ssize_t>> fields,
           bool last = false) {
  std::printf("\"%s\": {", group);
  const char* sep = "";
  for (const auto& [name, value] : fields) {
    std::printf("%s\"%s\": %ld", sep, name, static_cast<long>(value));
    sep = ", ";
  }
  std::printf("}%s", last ? "" : ", ");
}

}  // namespace

int main() {
  const int versions[][2] = {{2, 7}, {3, 6}, {3, 7}, {3, 8}, {3, 9}, {3, 10},
                             {3, 11}, {3, 12}, {3, 13}, {3, 14}, {3, 15}};
  for (const auto& v : versions) {
    for (int build = 0; build < 3; ++build) {
      int debug = build == 1, free_threaded = build == 2;
      if (free_threaded && v[1] < 13) continue;
      std::fflush(stdout);
      xpy::ComputeOffsetsFor(v[0], v[1], debug, free_threaded, false);
      std::fflush(stderr);
      const auto& api = global_XPy_C_API_Data;
      const auto& o = api.pyobject_offsets;
      const auto& t = api.tstate_offsets;
      const auto& f = api.frame_offsets;
      const auto& ty = api.typeobject_offsets;
      std::printf("{\"version\": [%d, %d], \"debug\": %d, \"free_threaded\": %d, "
                  "\"pointer\": %d, ", v[0], v[1], debug, free_threaded, int(sizeof(void*)));
      std::printf("\"can_update_refcount_directly\": %d, \"refcnt_is_32bit\": %d, ",
                  api.can_update_refcount_directly, api.refcnt_is_32bit);
      Print("pyobject", {{"refcnt", o.refcnt}, {"type", o.type}, {"mutex", o.mutex},
                         {"overflow", o.overflow}, {"flags", o.flags}});
      Print("typeobject", {{"tp_basicsize", ty.tp_basicsize}, {"tp_flags", ty.tp_flags},
                           {"tp_base", ty.tp_base}});
      Print("frame", {{"back", f.back}, {"code", f.code}, {"trace", f.trace},
                      {"lineno", f.lineno}, {"iblock", f.iblock}, {"stacktop", f.stacktop},
                      {"state", f.state}});
      Print("tstate", {{"next", t.next}, {"interp", t.interp}, {"frame", t.frame},
                       {"c_tracefunc", t.c_tracefunc}, {"c_traceobj", t.c_traceobj},
                       {"thread_id", t.thread_id}, {"tracing", t.tracing},
                       {"use_tracing", t.use_tracing}, {"cframe", t.cframe},
                       {"what_event", t.what_event}, {"dict", t.dict}});
      Print("cframe", {{"current_frame", api.cframe_offsets.current_frame}});
      Print("interpreter_state", {{"eval_frame", api.interpreter_state_offsets.eval_frame}},
            true);
      std::printf("}\n");
    }
  }
  return 0;
}
