// The network file systems known by their statfs magic numbers (Linux's
// <linux/magic.h> and the file systems' own headers).

#include "file_system.h"

#include "syscalls.h"

namespace {

struct NetworkKind {
    long long magic;
    const char *name;
};

const NetworkKind NETWORK_KINDS[] = {
    {0x6969, "nfs"},        {0x517B, "smb"},      {0xFF534D42, "cifs"},  {0xFE534D42, "smb2"},
    {0x73757245, "coda"},   {0x5346414F, "afs"},  {0x6B414653, "afs"},   {0x564C, "ncp"},
    {0x01021997, "9p"},     {0x00C36400, "ceph"}, {0x01161970, "gfs2"},  {0x7461636F, "ocfs2"},
    {0x0BD00BD0, "lustre"}, {0x47504653, "gpfs"}, {0x013111A8, "ibrix"},
};

}  // namespace

bool FileOnNetworkFileSystem(const std::string &path, std::string *name)
{
    long long kind = SystemCalls().fileSystemKind(path.c_str());
    if (kind < 0) {
        // Not there yet: its folder holds it.
        const size_t slash = path.find_last_of("/\\");
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        kind = SystemCalls().fileSystemKind(folder.c_str());
    }
    for (const NetworkKind &network : NETWORK_KINDS)
        if (kind == network.magic) {
            *name = network.name;
            return true;
        }
    return false;
}
