// The edge's memory allocator is jemalloc (linked in place of the C library's malloc). An edge
// holds tens of thousands of connections that come and go in waves; with glibc's malloc the pages
// freed by a wave of departures mostly stayed with the process (fragmented arenas, one per pool
// thread), while jemalloc hands pages that stay unused back to the kernel.
//
// Its settings, read by jemalloc at start-up: a background thread returns unused pages so an idle
// edge shrinks without waiting for its next allocation; pages freed are given back after about a
// second (dirty_decay_ms), without a second "muzzy" stage; few arenas, since one network thread
// does nearly all allocation. MALLOC_CONF in the environment still overrides these.
extern "C" {
// NOLINTNEXTLINE: the name jemalloc looks for.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:2";
}
