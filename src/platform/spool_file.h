// The spool of a run: records on their way to a server, kept in a file until the server has
// them. The run holds the file under an exclusive flock from its start to its end, so two runs
// never send or drop each other's records. Lines are only ever appended, each synced to the
// disk before the call returns, and the file is emptied only once everything in it has reached
// the server: a run killed at any moment leaves every line it wrote, and a line it was killed in
// the middle of stays without its line feed.
#pragma once

#include <string>

// Opens `path` (creating it) and holds it; what it holds already goes to `text`. false with a
// one-line reason in `error`, also when another run holds it.
bool spool_open(const std::string& path, std::string& text, std::string& error);
// Appends `line` (ending in a line feed); into an empty spool, `header` first.
bool spool_append(const std::string& header, const std::string& line, std::string& error);
// Empties the spool: everything in it has reached the server.
bool spool_clear(std::string& error);
// Lets go of the spool, removing its file when it is empty; harmless when none is open.
void spool_close();
