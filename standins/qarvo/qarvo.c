/* Interception library, preloaded into the workload's processes (and into
 * the debug server, which is not an MPI process: nothing starts before
 * MPI_Init).
 *
 * Each intercepted MPI call becomes one trace record
 *   operation:MPI_Send;rank:0;peer:1;tag:7;count:4;datatype:MPI_INT;comm:0;start_us:..;duration_us:..
 * captured into a ring of the calling thread's own (no lock on the hot path)
 * and sent in batches, one write per batch, by a flusher thread to the node's collection
 * socket $ROOT_DIR/server.sock. A watchdog thread writes one deadlock text
 *   deadlockrank:1;call:MPI_Recv;peer:0;tag:7;comm:0;waited_s:12
 * for every blocking call that has waited longer than $DEADLOCK_INTERVAL
 * seconds (30 when unset or not a number from 1 to 3600), on a connection of
 * its own so that it never shares a chunk with trace records.
 *
 * The application is never harmed: without ROOT_DIR nothing is recorded;
 * when the socket is missing, full or gone, records are dropped; no write
 * ever blocks; MPI results are passed through unchanged.
 *
 * The library has no link-time dependency on an MPI library: the PMPI entry
 * points (and, with Open MPI, the world communicator) are looked up at run
 * time, so the library also loads into processes without MPI. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <mpi.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

enum {
  RING_CAPACITY = 4096, /* records per application thread */
  BATCH_BYTES = 60 * 1024,
  FLUSH_INTERVAL_MS = 200,
  MAX_SLOTS = 256,
  MAX_TYPES = 64,
  DEFAULT_DEADLOCK_INTERVAL = 30,
};

typedef enum {
  OP_SEND, OP_RECV, OP_ISEND, OP_IRECV, OP_WAIT, OP_WAITALL, OP_SENDRECV, OP_BARRIER,
  OP_BCAST, OP_REDUCE, OP_ALLREDUCE, OP_GATHER, OP_ALLGATHER, OP_ALLTOALL, OP_COUNT
} op_t;

static const char* const OP_NAMES[OP_COUNT] = {
    "MPI_Send",  "MPI_Recv",      "MPI_Isend",  "MPI_Irecv",  "MPI_Wait",
    "MPI_Waitall", "MPI_Sendrecv", "MPI_Barrier", "MPI_Bcast", "MPI_Reduce",
    "MPI_Allreduce", "MPI_Gather", "MPI_Allgather", "MPI_Alltoall"};

#define NO_VALUE INT32_MIN

typedef struct {
  int32_t op, peer, tag, count, comm, type;
  int64_t start_us, duration_us;
} record_t;

/* ---- state ---------------------------------------------------------- */

static atomic_int g_active;  /* recording on (between MPI_Init and MPI_Finalize) */
static int g_rank = -1;
static char g_socket_path[sizeof(((struct sockaddr_un*)0)->sun_path)];
static int g_deadlock_interval = DEFAULT_DEADLOCK_INTERVAL;

/* Each application thread fills a ring of its own (single producer); the
 * flusher is the single consumer of all of them, so the hot path takes no
 * lock. */
typedef struct {
  _Atomic uint32_t head; /* written by the owning thread */
  _Atomic uint32_t tail; /* written by the flusher */
  record_t records[RING_CAPACITY];
} ring_t;
static ring_t* _Atomic g_rings[MAX_SLOTS];
static atomic_ulong g_dropped;

static pthread_mutex_t g_type_mu = PTHREAD_MUTEX_INITIALIZER;
static MPI_Datatype g_types[MAX_TYPES]; /* guarded by g_type_mu */
static char g_type_names[MAX_TYPES][64];
static atomic_int g_type_count;

/* One slot per application thread: the blocking call it is in, if any. */
typedef struct {
  atomic_ulong seq; /* 0: not in a blocking call */
  atomic_int op, peer, tag, comm;
  atomic_llong start_us;
} slot_t;
static slot_t g_slots[MAX_SLOTS];
static atomic_int g_slot_count;
static __thread int t_slot = -1;

static pthread_t g_flusher, g_watchdog;
static int g_threads_started;
static pthread_mutex_t g_stop_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_stop_cv = PTHREAD_COND_INITIALIZER;
static int g_stop; /* guarded by g_stop_mu */

/* ---- PMPI entry points, looked up at run time ----------------------- */

#define PMPI_FN(name, ret, params) \
  static ret(*p_##name) params;

PMPI_FN(Init, int, (int*, char***))
PMPI_FN(Init_thread, int, (int*, char***, int, int*))
PMPI_FN(Finalize, int, (void))
PMPI_FN(Comm_rank, int, (MPI_Comm, int*))
PMPI_FN(Comm_c2f, MPI_Fint, (MPI_Comm))
PMPI_FN(Type_get_name, int, (MPI_Datatype, char*, int*))
PMPI_FN(Send, int, (const void*, int, MPI_Datatype, int, int, MPI_Comm))
PMPI_FN(Recv, int, (void*, int, MPI_Datatype, int, int, MPI_Comm, MPI_Status*))
PMPI_FN(Isend, int, (const void*, int, MPI_Datatype, int, int, MPI_Comm, MPI_Request*))
PMPI_FN(Irecv, int, (void*, int, MPI_Datatype, int, int, MPI_Comm, MPI_Request*))
PMPI_FN(Wait, int, (MPI_Request*, MPI_Status*))
PMPI_FN(Waitall, int, (int, MPI_Request*, MPI_Status*))
PMPI_FN(Sendrecv, int, (const void*, int, MPI_Datatype, int, int, void*, int, MPI_Datatype, int,
                        int, MPI_Comm, MPI_Status*))
PMPI_FN(Barrier, int, (MPI_Comm))
PMPI_FN(Bcast, int, (void*, int, MPI_Datatype, int, MPI_Comm))
PMPI_FN(Reduce, int, (const void*, void*, int, MPI_Datatype, MPI_Op, int, MPI_Comm))
PMPI_FN(Allreduce, int, (const void*, void*, int, MPI_Datatype, MPI_Op, MPI_Comm))
PMPI_FN(Gather, int, (const void*, int, MPI_Datatype, void*, int, MPI_Datatype, int, MPI_Comm))
PMPI_FN(Allgather, int, (const void*, int, MPI_Datatype, void*, int, MPI_Datatype, MPI_Comm))
PMPI_FN(Alltoall, int, (const void*, int, MPI_Datatype, void*, int, MPI_Datatype, MPI_Comm))

static pthread_once_t g_resolve_once = PTHREAD_ONCE_INIT;

#define RESOLVE(name) p_##name = (__typeof__(p_##name))dlsym(RTLD_NEXT, "PMPI_" #name)

static void resolve_all(void) {
  RESOLVE(Init); RESOLVE(Init_thread); RESOLVE(Finalize); RESOLVE(Comm_rank);
  RESOLVE(Comm_c2f); RESOLVE(Type_get_name); RESOLVE(Send); RESOLVE(Recv); RESOLVE(Isend);
  RESOLVE(Irecv); RESOLVE(Wait); RESOLVE(Waitall); RESOLVE(Sendrecv); RESOLVE(Barrier);
  RESOLVE(Bcast); RESOLVE(Reduce); RESOLVE(Allreduce); RESOLVE(Gather); RESOLVE(Allgather);
  RESOLVE(Alltoall);
}

/* Every wrapper goes through here: a missing entry point is a broken MPI
 * installation, which we report once instead of crashing on a null call. */
#define CALL(name, ...)                                                       \
  (pthread_once(&g_resolve_once, resolve_all),                                \
   p_##name ? p_##name(__VA_ARGS__) : (missing("PMPI_" #name), MPI_ERR_OTHER))

static void missing(const char* name) {
  static atomic_int told;
  if (!atomic_exchange(&told, 1))
    fprintf(stderr, "qarvo: %s not found; is this an MPI program?\n", name);
}

/* ---- small helpers -------------------------------------------------- */

static int64_t now_us(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static int comm_id(MPI_Comm comm) {
  pthread_once(&g_resolve_once, resolve_all);
  return p_Comm_c2f ? (int)p_Comm_c2f(comm) : NO_VALUE;
}

/* Index of the datatype's name in the cache; -1 when the cache is full. */
static int type_index(MPI_Datatype type) {
  int n = atomic_load_explicit(&g_type_count, memory_order_acquire);
  for (int i = 0; i < n; ++i)
    if (g_types[i] == type) return i;
  pthread_mutex_lock(&g_type_mu);
  n = atomic_load_explicit(&g_type_count, memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    if (g_types[i] == type) {
      pthread_mutex_unlock(&g_type_mu);
      return i;
    }
  }
  int index = -1;
  if (n < MAX_TYPES) {
    char name[MPI_MAX_OBJECT_NAME] = "";
    int len = 0;
    if (p_Type_get_name) p_Type_get_name(type, name, &len);
    /* Names go into a key:value syntax: keep only what cannot break it. */
    char* out = g_type_names[n];
    size_t k = 0;
    for (const char* c = name; *c && k + 1 < sizeof g_type_names[n]; ++c)
      if (*c != ':' && *c != ';' && *c != ' ') out[k++] = *c;
    out[k] = '\0';
    if (k == 0 || strstr(out, "operation") || strstr(out, "deadlock"))
      snprintf(out, sizeof g_type_names[n], "user_type");
    g_types[n] = type;
    index = n;
    atomic_store_explicit(&g_type_count, n + 1, memory_order_release);
  }
  pthread_mutex_unlock(&g_type_mu);
  return index;
}

/* The calling thread's index into g_slots and g_rings; MAX_SLOTS when all
 * are taken (the thread is then neither traced nor watched). */
static int my_index(void) {
  if (t_slot < 0) {
    int s = atomic_fetch_add(&g_slot_count, 1);
    t_slot = s < MAX_SLOTS ? s : MAX_SLOTS;
  }
  return t_slot;
}

static slot_t* my_slot(void) {
  int i = my_index();
  return i < MAX_SLOTS ? &g_slots[i] : NULL;
}

static void push_record(const record_t* r) {
  int i = my_index();
  if (i >= MAX_SLOTS) return;
  ring_t* ring = atomic_load_explicit(&g_rings[i], memory_order_relaxed);
  if (!ring) {
    ring = calloc(1, sizeof *ring);
    if (!ring) return;
    atomic_store_explicit(&g_rings[i], ring, memory_order_release);
  }
  uint32_t head = atomic_load_explicit(&ring->head, memory_order_relaxed);
  uint32_t tail = atomic_load_explicit(&ring->tail, memory_order_acquire);
  if (head - tail >= RING_CAPACITY) {
    atomic_fetch_add_explicit(&g_dropped, 1, memory_order_relaxed);
    return;
  }
  ring->records[head % RING_CAPACITY] = *r;
  atomic_store_explicit(&ring->head, head + 1, memory_order_release);
}

typedef struct {
  record_t rec;
  slot_t* slot;
  int active;
} call_t;

static inline void call_begin(call_t* c, op_t op, int peer, int tag, int count,
                              MPI_Datatype type, MPI_Comm comm, int blocking, int has_type,
                              int has_comm) {
  c->active = atomic_load_explicit(&g_active, memory_order_relaxed);
  if (!c->active) return;
  c->rec.op = op;
  c->rec.peer = peer;
  c->rec.tag = tag;
  c->rec.count = count;
  c->rec.type = has_type ? type_index(type) : -1;
  c->rec.comm = has_comm ? comm_id(comm) : NO_VALUE;
  c->rec.start_us = now_us(CLOCK_MONOTONIC);
  c->slot = blocking ? my_slot() : NULL;
  if (c->slot) {
    static atomic_ulong seq;
    atomic_store_explicit(&c->slot->op, op, memory_order_relaxed);
    atomic_store_explicit(&c->slot->peer, peer, memory_order_relaxed);
    atomic_store_explicit(&c->slot->tag, tag, memory_order_relaxed);
    atomic_store_explicit(&c->slot->comm, c->rec.comm, memory_order_relaxed);
    atomic_store_explicit(&c->slot->start_us, c->rec.start_us, memory_order_relaxed);
    atomic_store_explicit(&c->slot->seq, atomic_fetch_add(&seq, 1) + 1, memory_order_release);
  }
}

static inline void call_end(call_t* c) {
  if (!c->active) return;
  if (c->slot) atomic_store_explicit(&c->slot->seq, 0, memory_order_release);
  c->rec.duration_us = now_us(CLOCK_MONOTONIC) - c->rec.start_us;
  push_record(&c->rec);
}

/* ---- the collection socket ------------------------------------------ */

static int connect_collection(void) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, g_socket_path, sizeof addr.sun_path);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    /* A full listen queue gives EAGAIN: treat as "not now". */
    close(fd);
    return -1;
  }
  return fd;
}

/* Sends all of buf without ever blocking for long. A batch that cannot be
 * sent whole within a short grace period is cut off and the connection
 * closed, so that the next batch starts clean on a new connection. */
static int send_batch(int* fd, const char* buf, size_t len) {
  if (*fd < 0) *fd = connect_collection();
  if (*fd < 0) return 0;
  size_t off = 0;
  int waits = 0;
  while (off < len) {
    ssize_t n = send(*fd, buf + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits++ < 5) {
      struct pollfd p = {*fd, POLLOUT, 0};
      poll(&p, 1, 2);
      continue;
    }
    close(*fd);
    *fd = -1;
    return 0;
  }
  return 1;
}

static size_t format_value(char* out, size_t room, const char* key, int value, int first) {
  if (value == NO_VALUE) return 0;
  int n = snprintf(out, room, "%s%s:%d", first ? "" : ";", key, value);
  return n < 0 || (size_t)n >= room ? 0 : (size_t)n;
}

static size_t format_record(char* out, size_t room, const record_t* r) {
  int n = snprintf(out, room, "operation:%s;rank:%d", OP_NAMES[r->op], g_rank);
  if (n < 0 || (size_t)n >= room) return 0;
  size_t len = (size_t)n;
  len += format_value(out + len, room - len, "peer", r->peer, 0);
  len += format_value(out + len, room - len, "tag", r->tag, 0);
  len += format_value(out + len, room - len, "count", r->count, 0);
  if (r->type >= 0) {
    n = snprintf(out + len, room - len, ";datatype:%s", g_type_names[r->type]);
    if (n < 0 || (size_t)n >= room - len) return 0;
    len += (size_t)n;
  }
  len += format_value(out + len, room - len, "comm", r->comm, 0);
  n = snprintf(out + len, room - len, ";start_us:%lld;duration_us:%lld\n",
               (long long)r->start_us, (long long)r->duration_us);
  if (n < 0 || (size_t)n >= room - len) return 0;
  return len + (size_t)n;
}

/* Sends everything in the rings, in batches of at most BATCH_BYTES. */
static void flush_ring(int* fd) {
  static char buf[BATCH_BYTES + 512];
  /* Records carry monotonic times; the wall-clock start is derived here. */
  const int64_t wall_offset = now_us(CLOCK_REALTIME) - now_us(CLOCK_MONOTONIC);
  size_t len = 0;
  for (int i = 0; i < MAX_SLOTS; ++i) {
    ring_t* ring = atomic_load_explicit(&g_rings[i], memory_order_acquire);
    if (!ring) continue;
    uint32_t tail = atomic_load_explicit(&ring->tail, memory_order_relaxed);
    uint32_t head = atomic_load_explicit(&ring->head, memory_order_acquire);
    for (; tail != head; ++tail) {
      record_t r = ring->records[tail % RING_CAPACITY];
      r.start_us += wall_offset;
      len += format_record(buf + len, sizeof buf - len, &r);
      if (len > BATCH_BYTES) {
        atomic_store_explicit(&ring->tail, tail + 1, memory_order_release);
        if (!send_batch(fd, buf, len)) atomic_fetch_add(&g_dropped, 1);
        len = 0;
      }
    }
    atomic_store_explicit(&ring->tail, tail, memory_order_release);
  }
  if (len > 0 && !send_batch(fd, buf, len)) atomic_fetch_add(&g_dropped, 1);
}

/* Waits up to ms; returns nonzero when the library is stopping. */
static int wait_stop(int ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (long)(ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000;
  }
  pthread_mutex_lock(&g_stop_mu);
  while (!g_stop && pthread_cond_timedwait(&g_stop_cv, &g_stop_mu, &deadline) == 0) {
  }
  int stop = g_stop;
  pthread_mutex_unlock(&g_stop_mu);
  return stop;
}

static void* flusher_main(void* arg) {
  (void)arg;
  int fd = -1;
  while (!wait_stop(FLUSH_INTERVAL_MS)) flush_ring(&fd);
  flush_ring(&fd);
  if (fd >= 0) close(fd);
  return NULL;
}

static void* watchdog_main(void* arg) {
  (void)arg;
  int fd = -1;
  static unsigned long reported[MAX_SLOTS];
  const int64_t limit_us = (int64_t)g_deadlock_interval * 1000000;
  while (!wait_stop(500)) {
    int n = atomic_load(&g_slot_count);
    if (n > MAX_SLOTS) n = MAX_SLOTS;
    int64_t now = now_us(CLOCK_MONOTONIC);
    for (int i = 0; i < n; ++i) {
      slot_t* s = &g_slots[i];
      unsigned long seq = atomic_load_explicit(&s->seq, memory_order_acquire);
      if (seq == 0 || seq == reported[i]) continue;
      int64_t waited = now - atomic_load_explicit(&s->start_us, memory_order_relaxed);
      if (waited <= limit_us) continue;
      char text[256];
      int len = snprintf(text, sizeof text, "deadlockrank:%d;call:%s", g_rank,
                         OP_NAMES[atomic_load_explicit(&s->op, memory_order_relaxed)]);
      size_t l = (size_t)len;
      l += format_value(text + l, sizeof text - l, "peer",
                        atomic_load_explicit(&s->peer, memory_order_relaxed), 0);
      l += format_value(text + l, sizeof text - l, "tag",
                        atomic_load_explicit(&s->tag, memory_order_relaxed), 0);
      l += format_value(text + l, sizeof text - l, "comm",
                        atomic_load_explicit(&s->comm, memory_order_relaxed), 0);
      l += format_value(text + l, sizeof text - l, "waited_s", (int)(waited / 1000000), 0);
      /* Still the same call? Then it is reported once. */
      if (atomic_load_explicit(&s->seq, memory_order_acquire) != seq) continue;
      if (send_batch(&fd, text, l)) reported[i] = seq;
    }
  }
  if (fd >= 0) close(fd);
  return NULL;
}

static void read_settings(void) {
  const char* root = getenv("ROOT_DIR");
  if (!root || !*root) return;
  int n = snprintf(g_socket_path, sizeof g_socket_path, "%s/server.sock", root);
  if (n < 0 || (size_t)n >= sizeof g_socket_path) return;
  const char* interval = getenv("DEADLOCK_INTERVAL");
  if (interval && *interval) {
    char* end = NULL;
    long v = strtol(interval, &end, 10);
    if (*end == '\0' && v >= 1 && v <= 3600) g_deadlock_interval = (int)v;
  }
  atomic_store(&g_active, 1);
}

static int world_rank(void) {
  /* With Open MPI the world communicator's handle is the address of this
   * object; other MPI libraries give their rank through the launcher. */
  void* world = dlsym(RTLD_DEFAULT, "ompi_mpi_comm_world");
  int rank = -1;
  if (world && p_Comm_rank && p_Comm_rank((MPI_Comm)world, &rank) == MPI_SUCCESS) return rank;
  const char* vars[] = {"OMPI_COMM_WORLD_RANK", "PMI_RANK", "PMIX_RANK", "MPI_RANKID",
                        "SLURM_PROCID"};
  for (size_t i = 0; i < sizeof vars / sizeof vars[0]; ++i) {
    const char* v = getenv(vars[i]);
    if (v && *v) return atoi(v);
  }
  return -1;
}

static void start_recording(void) {
  read_settings();
  if (!atomic_load(&g_active)) return;
  g_rank = world_rank();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  if (pthread_create(&g_flusher, &attr, flusher_main, NULL) == 0) {
    if (pthread_create(&g_watchdog, &attr, watchdog_main, NULL) == 0) {
      g_threads_started = 1;
    } else {
      pthread_mutex_lock(&g_stop_mu);
      g_stop = 1;
      pthread_mutex_unlock(&g_stop_mu);
      pthread_join(g_flusher, NULL);
      atomic_store(&g_active, 0);
    }
  } else {
    atomic_store(&g_active, 0);
  }
  pthread_attr_destroy(&attr);
}

static void stop_recording(void) {
  atomic_store(&g_active, 0);
  if (!g_threads_started) return;
  pthread_mutex_lock(&g_stop_mu);
  g_stop = 1;
  pthread_cond_broadcast(&g_stop_cv);
  pthread_mutex_unlock(&g_stop_mu);
  pthread_join(g_flusher, NULL); /* its last flush sends what is left */
  pthread_join(g_watchdog, NULL);
  g_threads_started = 0;
}

/* ---- wrappers ------------------------------------------------------- */

EXPORT int MPI_Init(int* argc, char*** argv) {
  int rc = CALL(Init, argc, argv);
  if (rc == MPI_SUCCESS) start_recording();
  return rc;
}

EXPORT int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  int rc = CALL(Init_thread, argc, argv, required, provided);
  if (rc == MPI_SUCCESS) start_recording();
  return rc;
}

EXPORT int MPI_Finalize(void) {
  stop_recording();
  return CALL(Finalize);
}

#define WRAP(op, blocking, peer, tag, count, type, comm, has_type, has_comm, call) \
  call_t c;                                                                          \
  call_begin(&c, op, peer, tag, count, type, comm, blocking, has_type, has_comm);    \
  int rc = call;                                                                     \
  call_end(&c);                                                                      \
  return rc

EXPORT int MPI_Send(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                    MPI_Comm comm) {
  WRAP(OP_SEND, 1, dest, tag, count, type, comm, 1, 1, CALL(Send, buf, count, type, dest, tag, comm));
}

EXPORT int MPI_Recv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
                    MPI_Status* status) {
  WRAP(OP_RECV, 1, source, tag, count, type, comm, 1, 1,
       CALL(Recv, buf, count, type, source, tag, comm, status));
}

EXPORT int MPI_Isend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                     MPI_Comm comm, MPI_Request* request) {
  WRAP(OP_ISEND, 0, dest, tag, count, type, comm, 1, 1,
       CALL(Isend, buf, count, type, dest, tag, comm, request));
}

EXPORT int MPI_Irecv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
                     MPI_Request* request) {
  WRAP(OP_IRECV, 0, source, tag, count, type, comm, 1, 1,
       CALL(Irecv, buf, count, type, source, tag, comm, request));
}

EXPORT int MPI_Wait(MPI_Request* request, MPI_Status* status) {
  WRAP(OP_WAIT, 1, NO_VALUE, NO_VALUE, NO_VALUE, 0, 0, 0, 0, CALL(Wait, request, status));
}

EXPORT int MPI_Waitall(int count, MPI_Request* requests, MPI_Status* statuses) {
  WRAP(OP_WAITALL, 1, NO_VALUE, NO_VALUE, count, 0, 0, 0, 0,
       CALL(Waitall, count, requests, statuses));
}

EXPORT int MPI_Sendrecv(const void* sbuf, int scount, MPI_Datatype stype, int dest, int stag,
                        void* rbuf, int rcount, MPI_Datatype rtype, int source, int rtag,
                        MPI_Comm comm, MPI_Status* status) {
  WRAP(OP_SENDRECV, 1, dest, stag, scount, stype, comm, 1, 1,
       CALL(Sendrecv, sbuf, scount, stype, dest, stag, rbuf, rcount, rtype, source, rtag, comm,
            status));
}

EXPORT int MPI_Barrier(MPI_Comm comm) {
  WRAP(OP_BARRIER, 1, NO_VALUE, NO_VALUE, NO_VALUE, 0, comm, 0, 1, CALL(Barrier, comm));
}

EXPORT int MPI_Bcast(void* buf, int count, MPI_Datatype type, int root, MPI_Comm comm) {
  WRAP(OP_BCAST, 1, root, NO_VALUE, count, type, comm, 1, 1,
       CALL(Bcast, buf, count, type, root, comm));
}

EXPORT int MPI_Reduce(const void* sbuf, void* rbuf, int count, MPI_Datatype type, MPI_Op op,
                      int root, MPI_Comm comm) {
  WRAP(OP_REDUCE, 1, root, NO_VALUE, count, type, comm, 1, 1,
       CALL(Reduce, sbuf, rbuf, count, type, op, root, comm));
}

EXPORT int MPI_Allreduce(const void* sbuf, void* rbuf, int count, MPI_Datatype type, MPI_Op op,
                         MPI_Comm comm) {
  WRAP(OP_ALLREDUCE, 1, NO_VALUE, NO_VALUE, count, type, comm, 1, 1,
       CALL(Allreduce, sbuf, rbuf, count, type, op, comm));
}

EXPORT int MPI_Gather(const void* sbuf, int scount, MPI_Datatype stype, void* rbuf, int rcount,
                      MPI_Datatype rtype, int root, MPI_Comm comm) {
  WRAP(OP_GATHER, 1, root, NO_VALUE, scount, stype, comm, 1, 1,
       CALL(Gather, sbuf, scount, stype, rbuf, rcount, rtype, root, comm));
}

EXPORT int MPI_Allgather(const void* sbuf, int scount, MPI_Datatype stype, void* rbuf,
                         int rcount, MPI_Datatype rtype, MPI_Comm comm) {
  WRAP(OP_ALLGATHER, 1, NO_VALUE, NO_VALUE, scount, stype, comm, 1, 1,
       CALL(Allgather, sbuf, scount, stype, rbuf, rcount, rtype, comm));
}

EXPORT int MPI_Alltoall(const void* sbuf, int scount, MPI_Datatype stype, void* rbuf, int rcount,
                        MPI_Datatype rtype, MPI_Comm comm) {
  WRAP(OP_ALLTOALL, 1, NO_VALUE, NO_VALUE, scount, stype, comm, 1, 1,
       CALL(Alltoall, sbuf, scount, stype, rbuf, rcount, rtype, comm));
}
