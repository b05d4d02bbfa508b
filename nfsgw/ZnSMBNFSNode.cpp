/*
 * Defines the node's constructor and destructor where its unique_ptr members' types are complete.
 */
#include "nfsgw/ZnSMBNFSNode.h"

#include "nfsgw/ZnSMBNFSSession.h"
#include "nfsgw/ZnSMBNFSUser.h"

ZnSMBNFSNode::ZnSMBNFSNode() = default;
ZnSMBNFSNode::~ZnSMBNFSNode() = default;
