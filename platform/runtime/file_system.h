// Where a file lies: on a network file system, file locks (and with them
// SQLite's) do not hold between computers.
#pragma once

#include <string>

// Whether `path` (or, when it does not exist yet, its folder) lies on a
// network file system; *name says which ("nfs", "cifs", ...). false when it
// does not, or when the system cannot tell.
bool FileOnNetworkFileSystem(const std::string &path, std::string *name);
