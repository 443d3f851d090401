#include "devdb/fuse_desc.h"

#include "unbuilt.h"

FuseBitInfo fuse_list[FUSE_BITS];
int fill_fuse_list() { QORP_UNBUILT(); }
void free_fuse_list() { QORP_UNBUILT(); }
