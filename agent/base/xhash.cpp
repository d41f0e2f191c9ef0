// Hash table: separate chaining over a power-of-two bucket array that doubles
// when the entries outnumber the buckets.
//
// Not locked: the table's owner serialises every call, except xhash_count,
// which any thread may call at any time (a status dump counts tables that
// other threads change): the count is read and written as a relaxed atomic,
// so a reader gets a recent value, never a torn one. Callbacks run with the
// table consistent: an entry is unlinked (or marked dead) before its value is
// released, and the probe key is never read after a release, since it may lie
// inside the value. A release callback may use other tables.
//
// During a walk entries are not unlinked: a deleted entry is marked dead (its
// value released at once) and swept when the outermost walk ends, and the
// bucket array does not grow. So the walk callback may delete its own entry,
// and even others, without the walk losing its place.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kiv_testing.h"
#include "kivbase.h"

namespace {

// The test failure point (kiv_testing.h): successes left before the one
// failure, -1 for none.
std::atomic<int64_t> g_fail_once{-1};
std::atomic<int64_t> g_refused{0};
std::atomic<int64_t> g_refused_growths{0};

bool allocation_allowed() {
  int64_t left = g_fail_once.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (g_fail_once.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left > 0) return true;
      g_refused.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  return true;
}
void* table_malloc(size_t size) { return allocation_allowed() ? std::malloc(size) : nullptr; }
void* table_calloc(size_t count, size_t size) { return allocation_allowed() ? std::calloc(count, size) : nullptr; }

struct Entry {
  Entry* next;
  uint32_t hash;
  uint32_t keylen;
  bool dead;  // deleted during a walk, waiting for the sweep
  void* value;
  unsigned char key[1];  // keylen bytes follow
};

constexpr uint32_t kInitialBits = 4;

uint32_t default_hash(const void* key, uint32_t len) {
  // FNV-1a
  const auto* p = static_cast<const unsigned char*>(key);
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < len; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

}  // namespace

struct xhash {
  xhash_value_free_fn value_free;
  xhash_hash_fn hash_fn;    // null: default_hash over the key bytes
  xhash_equal_fn equal_fn;  // null: same length and same bytes
  Entry** buckets;
  uint32_t bits;
  uint32_t count;  // live entries; accessed through count_of() only
  uint32_t walking;
  bool has_dead;
};

namespace {

std::atomic_ref<uint32_t> count_of(xhash* h) { return std::atomic_ref<uint32_t>(h->count); }

// Only the owner changes the count, so a load and a store make the change.
void count_add(xhash* h, int32_t delta) {
  std::atomic_ref<uint32_t> count = count_of(h);
  count.store(count.load(std::memory_order_relaxed) + static_cast<uint32_t>(delta), std::memory_order_relaxed);
}

uint32_t hash_of(const xhash* h, const void* key, uint32_t len) {
  return h->hash_fn != nullptr ? h->hash_fn(key) : default_hash(key, len);
}

// Fibonacci hashing spreads hashes that differ only in high bits (a pid
// hashes to itself) over the buckets.
uint32_t bucket_of(const xhash* h, uint32_t hash) { return (hash * 2654435769u) >> (32 - h->bits); }

bool same_key(const xhash* h, const Entry* e, uint32_t hash, const void* key, uint32_t len) {
  if (e->hash != hash) return false;
  if (h->equal_fn != nullptr) return h->equal_fn(e->key, len, key) == 0;
  return e->keylen == len && (len == 0 || std::memcmp(e->key, key, len) == 0);
}

// The live entry for key, and the link that points to it.
Entry** find_link(xhash* h, const void* key, uint32_t len, uint32_t hash) {
  for (Entry** link = &h->buckets[bucket_of(h, hash)]; *link != nullptr; link = &(*link)->next) {
    if (!(*link)->dead && same_key(h, *link, hash, key, len)) return link;
  }
  return nullptr;
}

void grow(xhash* h) {
  if (h->walking > 0 || h->bits >= 30) return;
  uint32_t bits = h->bits + 1;
  auto** fresh = static_cast<Entry**>(table_calloc(size_t{1} << bits, sizeof(Entry*)));
  if (fresh == nullptr) {
    g_refused_growths.fetch_add(1, std::memory_order_relaxed);
    return;  // longer chains, still correct
  }
  uint32_t old_n = 1u << h->bits;
  Entry** old = h->buckets;
  h->buckets = fresh;
  h->bits = bits;
  for (uint32_t i = 0; i < old_n; ++i) {
    for (Entry* e = old[i]; e != nullptr;) {
      Entry* next = e->next;
      uint32_t b = bucket_of(h, e->hash);
      e->next = fresh[b];
      fresh[b] = e;
      e = next;
    }
  }
  std::free(old);
}

void sweep(xhash* h) {
  uint32_t n = 1u << h->bits;
  for (uint32_t i = 0; i < n; ++i) {
    for (Entry** link = &h->buckets[i]; *link != nullptr;) {
      Entry* e = *link;
      if (e->dead) {
        *link = e->next;
        std::free(e);
      } else {
        link = &e->next;
      }
    }
  }
  h->has_dead = false;
}

// Takes the entry out of the table, then releases its value.
void remove_at(xhash* h, Entry** link) {
  Entry* e = *link;
  void* value = e->value;
  count_add(h, -1);
  if (h->walking > 0) {
    e->dead = true;
    e->value = nullptr;
    h->has_dead = true;
  } else {
    *link = e->next;
    std::free(e);
  }
  if (h->value_free != nullptr) h->value_free(value);
}

xhash_t* create(xhash_value_free_fn value_free, xhash_hash_fn hash_fn, xhash_equal_fn equal_fn) {
  auto* h = static_cast<xhash*>(table_calloc(1, sizeof(xhash)));
  if (h == nullptr) return nullptr;
  h->buckets = static_cast<Entry**>(table_calloc(size_t{1} << kInitialBits, sizeof(Entry*)));
  if (h->buckets == nullptr) {
    std::free(h);
    return nullptr;
  }
  h->bits = kInitialBits;
  h->value_free = value_free;
  h->hash_fn = hash_fn;
  h->equal_fn = equal_fn;
  return h;
}

}  // namespace

KIV_EXTERN_C void kiv_test_xhash_fail_once(int64_t n) { g_fail_once.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

KIV_EXTERN_C int64_t kiv_test_xhash_refused(void) { return g_refused.load(std::memory_order_relaxed); }

KIV_EXTERN_C int64_t kiv_test_xhash_refused_growths(void) { return g_refused_growths.load(std::memory_order_relaxed); }

KIV_EXTERN_C xhash_t* xhash_create(xhash_value_free_fn value_free, void* /*reserved*/) {
  return create(value_free, nullptr, nullptr);
}

KIV_EXTERN_C xhash_t* xhash_create2(xhash_value_free_fn value_free, xhash_hash_fn hash_fn, xhash_equal_fn equal_fn,
                                    void* /*reserved*/) {
  // A custom hash with the default equality (or the reverse) is allowed:
  // either half falls back to the key bytes.
  return create(value_free, hash_fn, equal_fn);
}

KIV_EXTERN_C int32_t xhash_insert(xhash_t* h, const void* key, uint32_t keylen, void* value) {
  if (h == nullptr || (key == nullptr && keylen > 0) || (key == nullptr && h->hash_fn != nullptr)) return -1;
  if (key == nullptr) key = "";
  uint32_t hash = hash_of(h, key, keylen);
  if (Entry** link = find_link(h, key, keylen, hash)) {
    void* old = (*link)->value;
    (*link)->value = value;
    if (old != value && h->value_free != nullptr) h->value_free(old);
    return 0;
  }
  if (keylen > UINT32_MAX - sizeof(Entry)) return -1;
  auto* e = static_cast<Entry*>(table_malloc(sizeof(Entry) + keylen));
  if (e == nullptr) return -1;
  if (keylen > 0) std::memcpy(e->key, key, keylen);
  e->key[keylen] = 0;  // spare byte: lets a custom equal read a text key safely
  e->hash = hash;
  e->keylen = keylen;
  e->dead = false;
  e->value = value;
  uint32_t b = bucket_of(h, hash);
  e->next = h->buckets[b];
  h->buckets[b] = e;
  count_add(h, 1);
  if (count_of(h).load(std::memory_order_relaxed) > (1u << h->bits)) grow(h);
  return 0;
}

KIV_EXTERN_C int32_t xhash_search(xhash_t* h, const void* key, uint32_t keylen, void** value) {
  if (h == nullptr || (key == nullptr && (keylen > 0 || h->hash_fn != nullptr))) return -1;
  if (key == nullptr) key = "";
  Entry** link = find_link(h, key, keylen, hash_of(h, key, keylen));
  if (link == nullptr) return -1;
  if (value != nullptr) *value = (*link)->value;
  return 0;
}

KIV_EXTERN_C int32_t xhash_delete(xhash_t* h, const void* key, uint32_t keylen) {
  if (h == nullptr || (key == nullptr && (keylen > 0 || h->hash_fn != nullptr))) return -1;
  if (key == nullptr) key = "";
  Entry** link = find_link(h, key, keylen, hash_of(h, key, keylen));
  if (link == nullptr) return -1;
  remove_at(h, link);  // the key may die with the value: not read after this
  return 0;
}

KIV_EXTERN_C uint32_t xhash_count(xhash_t* h) {
  return h == nullptr ? 0 : count_of(h).load(std::memory_order_relaxed);
}

KIV_EXTERN_C int32_t xhash_walk(xhash_t* h, void* arg, xhash_walk_fn cb) {
  if (h == nullptr || cb == nullptr) return -1;
  ++h->walking;
  int32_t result = 0;
  uint32_t n = 1u << h->bits;  // fixed while walking
  for (uint32_t i = 0; i < n && result == 0; ++i) {
    for (Entry* e = h->buckets[i]; e != nullptr && result == 0; e = e->next) {
      if (!e->dead) result = cb(e->key, e->keylen, e->value, arg);
    }
  }
  if (--h->walking == 0 && h->has_dead) sweep(h);
  return result;
}

KIV_EXTERN_C void xhash_clear(xhash_t* h) {
  if (h == nullptr) return;
  // As a walk: entries are only marked while the release callbacks run, so
  // the chains stay valid whatever a callback does.
  ++h->walking;
  uint32_t n = 1u << h->bits;
  for (uint32_t i = 0; i < n; ++i) {
    for (Entry** link = &h->buckets[i]; *link != nullptr; link = &(*link)->next) {
      if (!(*link)->dead) remove_at(h, link);
    }
  }
  if (--h->walking == 0 && h->has_dead) sweep(h);
}

KIV_EXTERN_C void xhash_destroy(xhash_t* h) {
  if (h == nullptr) return;
  xhash_clear(h);
  if (h->walking > 0) return;  // destroyed from inside a walk: its entries stay (and leak) rather than crash
  std::free(h->buckets);
  std::free(h);
}
