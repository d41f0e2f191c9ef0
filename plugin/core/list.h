// The plug-in's one list form: circular, doubly linked, intrusive.
//
// An element embeds a `link`; the head is a `link` too, and the list is empty
// when the head points to itself both ways. A head must be made empty with
// list_init before use. No locking here: the owner of a list guards it.
//
// Name the type `struct link` outside the struct: POSIX declares a function
// link(), which <atomic> brings in under C++20, and it hides the bare name.
#pragma once

#include <cstddef>

struct link {
  link* next;
  link* prev;
};

inline void list_init(struct link* head) {
  head->next = head;
  head->prev = head;
}

inline bool list_empty(const struct link* head) { return head->next == head; }

// Puts `item` right behind the head.
inline void list_add_front(struct link* head, struct link* item) {
  item->next = head->next;
  item->prev = head;
  head->next->prev = item;
  head->next = item;
}

// Puts `item` right before the head.
inline void list_add_tail(struct link* head, struct link* item) {
  item->prev = head->prev;
  item->next = head;
  head->prev->next = item;
  head->prev = item;
}

// Unlinks `item`; it then points to itself, so a second unlink is harmless.
inline void list_del(struct link* item) {
  item->prev->next = item->next;
  item->next->prev = item->prev;
  item->next = item;
  item->prev = item;
}

inline void list_move_front(struct link* head, struct link* item) {
  list_del(item);
  list_add_front(head, item);
}

inline void list_move_tail(struct link* head, struct link* item) {
  list_del(item);
  list_add_tail(head, item);
}

// The element that embeds `ptr` as its member `member`.
#define list_entry(ptr, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))
