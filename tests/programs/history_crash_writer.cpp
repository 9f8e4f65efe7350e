// history_crash_writer FOLDER NOW_MS: opens the history store in FOLDER,
// begins the append's immediate transaction, inserts records enough to spill
// its pages into the database file (so that a rollback journal is hot), says
// "inserted" on standard output and waits, without committing, to be killed.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "src/history/computer_history_store.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << "usage: history_crash_writer FOLDER NOW_MS\n";
    return 0;
  }
  if (argc != 3) {
    std::cerr << "history_crash_writer: give the history folder and the time in ms\n";
    return 2;
  }
  namespace store = computer_history::store;
  const std::int64_t now = std::stoll(argv[2]);
  auto database = store::Store::open(argv[1]);
  if (!database) {
    std::cerr << "history_crash_writer: " << argv[1] << ": " << database.error() << "\n";
    return 1;
  }
  // A small page cache makes the transaction write its pages before the commit.
  if (auto small = database->execute("PRAGMA cache_size=10"); !small) return 1;
  if (auto begun = database->execute("BEGIN IMMEDIATE"); !begun) return 1;
  const std::string text(4000, 'x');
  for (unsigned i = 0; i < 200; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "ffffffff-0000-4000-8000-%012x", i);
    auto inserted = database->execute("INSERT INTO records VALUES (?,?,?,?,?,?,?)",
                                      {std::string(id), now, std::string("org.example.Notes"), std::string("Notes"),
                                       text, text, std::int64_t{0}});
    if (!inserted) {
      std::cerr << "history_crash_writer: " << inserted.error() << "\n";
      return 1;
    }
  }
  std::cout << "inserted" << std::endl;
  for (;;) ::pause();
}
