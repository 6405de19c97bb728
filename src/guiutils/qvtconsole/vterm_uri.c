/* The hyperlink URI table of a terminal: each distinct URI once, named by a small
 * id with a reference count.  Live ids sit in an open-addressing index (FNV-1a,
 * linear probing, at most about half full) that stores no hashes; a removal
 * re-inserts the rest of its cluster instead of leaving a tombstone.  Freed ids
 * are reused most recently freed first, so the arrays grow only with the number
 * of links alive at once.  All memory comes from the terminal's allocator. */
#include "vterm_internal.h"

#include <stddef.h>
#include <string.h>

/* The console stores raw cells, so their layout is fixed */
_Static_assert(sizeof(VTermScreenCell) == 44, "screen cell size");
_Static_assert(offsetof(VTermScreenCell, width) == 24, "width offset");
_Static_assert(offsetof(VTermScreenCell, uri_gen) == 25, "generation offset");
_Static_assert(offsetof(VTermScreenCell, attrs) == 28, "attrs offset");
_Static_assert(offsetof(VTermScreenCell, fg) == 32, "fg offset");
_Static_assert(offsetof(VTermScreenCell, bg) == 36, "bg offset");
_Static_assert(offsetof(VTermScreenCell, uri_id) == 40, "uri_id offset");
_Static_assert(VTERM_ATTR_URI == 13, "URI pen attribute");

#define GENERATION_MASK 0xFFFFFFu
/* Ids are signed 32-bit in cells; the arrays never outgrow them */
#define MAX_CAPACITY (1u << 30)

static uint32_t uri_hash(const char *uri)
{
  uint32_t hash = 0x811C9DC5u;
  for(const unsigned char *p = (const unsigned char *)uri; *p; p++) {
    hash ^= *p;
    hash *= 16777619u;
  }
  return hash ? hash : 1;
}

static int id_is_live(const VTerm *vt, int32_t id)
{
  return id > 0 && (uint32_t)id < vt->uri_next_id && vt->uri_strings[id];
}

/* Doubles the per-id arrays (16 at first); false when memory ran out, with the
 * table unchanged */
static int grow_arrays(VTerm *vt)
{
  if(vt->uri_capacity >= MAX_CAPACITY)
    return 0;
  uint32_t capacity = vt->uri_capacity ? vt->uri_capacity * 2 : 16;

  char **strings = vterm_allocator_malloc(vt, capacity * sizeof(strings[0]));
  int32_t *refcounts = vterm_allocator_malloc(vt, capacity * sizeof(refcounts[0]));
  uint32_t *generations = vterm_allocator_malloc(vt, capacity * sizeof(generations[0]));
  if(!strings || !refcounts || !generations) {
    if(strings)
      vterm_allocator_free(vt, strings);
    if(refcounts)
      vterm_allocator_free(vt, refcounts);
    if(generations)
      vterm_allocator_free(vt, generations);
    return 0;
  }

  if(vt->uri_capacity) {
    memcpy(strings, vt->uri_strings, vt->uri_capacity * sizeof(strings[0]));
    memcpy(refcounts, vt->uri_refcounts, vt->uri_capacity * sizeof(refcounts[0]));
    memcpy(generations, vt->uri_generations, vt->uri_capacity * sizeof(generations[0]));
    vterm_allocator_free(vt, vt->uri_strings);
    vterm_allocator_free(vt, vt->uri_refcounts);
    vterm_allocator_free(vt, vt->uri_generations);
  }
  vt->uri_strings = strings;
  vt->uri_refcounts = refcounts;
  vt->uri_generations = generations;
  vt->uri_capacity = capacity;
  return 1;
}

/* Puts a live id at the first empty slot from its home slot */
static void index_insert(VTerm *vt, uint32_t id)
{
  uint32_t mask = vt->uri_index_size - 1;
  uint32_t slot = uri_hash(vt->uri_strings[id]) & mask;
  while(vt->uri_index[slot])
    slot = (slot + 1) & mask;
  vt->uri_index[slot] = id;
  vt->uri_index_used++;
}

/* A new index of size slots holding every live id; false when memory ran out,
 * with the old index kept */
static int rebuild_index(VTerm *vt, uint32_t size)
{
  uint32_t *index = vterm_allocator_malloc(vt, size * sizeof(index[0]));
  if(!index)
    return 0;
  memset(index, 0, size * sizeof(index[0]));

  if(vt->uri_index)
    vterm_allocator_free(vt, vt->uri_index);
  vt->uri_index = index;
  vt->uri_index_size = size;
  vt->uri_index_used = 0;
  for(uint32_t id = 1; id < vt->uri_next_id; id++)
    if(vt->uri_strings[id])
      index_insert(vt, id);
  return 1;
}

int32_t vterm_uri_intern(VTerm *vt, const char *uri)
{
  if(!uri || !uri[0])
    return 0;

  if(!vt->uri_capacity) {
    if(!grow_arrays(vt))
      return 0;
    vt->uri_next_id = 1;
    vt->uri_strings[0] = NULL;
    vt->uri_refcounts[0] = 0;
  }

  if(!vt->uri_index_size) {
    if(!rebuild_index(vt, 32))
      return 0;
  }
  else if(2 * vt->uri_index_used + 2 >= vt->uri_index_size && vt->uri_index_size < MAX_CAPACITY * 2)
    /* On failure the old index serves on while it has room */
    rebuild_index(vt, vt->uri_index_size * 2);

  uint32_t mask = vt->uri_index_size - 1;
  uint32_t slot = uri_hash(uri) & mask;
  for(uint32_t id; (id = vt->uri_index[slot]); slot = (slot + 1) & mask)
    if(strcmp(vt->uri_strings[id], uri) == 0) {
      vt->uri_refcounts[id]++;
      return (int32_t)id;
    }

  /* A new id must leave an empty slot behind, or probes would not end */
  if(vt->uri_index_used + 2 > vt->uri_index_size)
    return 0;

  size_t size = strlen(uri) + 1;
  char *copy = vterm_allocator_malloc(vt, size);
  if(!copy)
    return 0;
  memcpy(copy, uri, size);

  uint32_t id;
  if(vt->uri_free_head) {
    id = vt->uri_free_head;
    vt->uri_free_head = (uint32_t)vt->uri_refcounts[id];
  }
  else {
    if(vt->uri_next_id >= vt->uri_capacity && !grow_arrays(vt)) {
      vterm_allocator_free(vt, copy);
      return 0;
    }
    id = vt->uri_next_id++;
    vt->uri_generations[id] = 0;
  }

  vt->uri_strings[id] = copy;
  vt->uri_refcounts[id] = 1;
  vt->uri_index[slot] = id;
  vt->uri_index_used++;
  return (int32_t)id;
}

void vterm_uri_addref(VTerm *vt, int32_t id)
{
  if(id_is_live(vt, id))
    vt->uri_refcounts[id]++;
}

static void index_remove(VTerm *vt, uint32_t id)
{
  if(!vt->uri_index_size)
    return;
  uint32_t mask = vt->uri_index_size - 1;
  uint32_t slot = uri_hash(vt->uri_strings[id]) & mask;
  while(vt->uri_index[slot] != id) {
    if(!vt->uri_index[slot])
      return;
    slot = (slot + 1) & mask;
  }
  vt->uri_index[slot] = 0;
  vt->uri_index_used--;

  /* The rest of the cluster moves to where a probe from its home slot finds it */
  for(slot = (slot + 1) & mask; vt->uri_index[slot]; slot = (slot + 1) & mask) {
    uint32_t moved = vt->uri_index[slot];
    vt->uri_index[slot] = 0;
    vt->uri_index_used--;
    index_insert(vt, moved);
  }
}

void vterm_uri_release(VTerm *vt, int32_t id)
{
  if(!id_is_live(vt, id))
    return;
  if(--vt->uri_refcounts[id] > 0)
    return;

  index_remove(vt, (uint32_t)id);
  vterm_allocator_free(vt, vt->uri_strings[id]);
  vt->uri_strings[id] = NULL;
  vt->uri_refcounts[id] = (int32_t)vt->uri_free_head;
  vt->uri_free_head = (uint32_t)id;
  vt->uri_generations[id] = (vt->uri_generations[id] + 1) & GENERATION_MASK;
}

const char *vterm_uri_get(const VTerm *vt, int32_t id)
{
  if(id <= 0 || (uint32_t)id >= vt->uri_next_id)
    return NULL;
  return vt->uri_strings[id];
}

uint32_t vterm_uri_active_count(const VTerm *vt)
{
  uint32_t count = 0;
  for(uint32_t id = 1; id < vt->uri_next_id; id++)
    if(vt->uri_strings[id])
      count++;
  return count;
}

uint32_t vterm_uri_generation(const VTerm *vt, int32_t id)
{
  if(id <= 0 || (uint32_t)id >= vt->uri_next_id)
    return 0;
  return vt->uri_generations[id];
}

void vterm_uri_count_holders(const VTerm *vt, uint32_t *counts, size_t n)
{
  if(vt->screen)
    vterm_screen_count_uri_holders(vt->screen, counts, n);
  if(vt->state)
    vterm_state_count_uri_holders(vt->state, counts, n);
}

INTERNAL void vterm_uri_free_table(VTerm *vt)
{
  for(uint32_t id = 1; id < vt->uri_next_id; id++)
    if(vt->uri_strings[id])
      vterm_allocator_free(vt, vt->uri_strings[id]);
  if(vt->uri_capacity) {
    vterm_allocator_free(vt, vt->uri_strings);
    vterm_allocator_free(vt, vt->uri_refcounts);
    vterm_allocator_free(vt, vt->uri_generations);
  }
  if(vt->uri_index)
    vterm_allocator_free(vt, vt->uri_index);
  vt->uri_strings = NULL;
  vt->uri_refcounts = NULL;
  vt->uri_generations = NULL;
  vt->uri_index = NULL;
  vt->uri_next_id = vt->uri_capacity = vt->uri_free_head = 0;
  vt->uri_index_size = vt->uri_index_used = 0;
}
