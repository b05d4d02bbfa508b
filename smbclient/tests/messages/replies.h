#pragma once
// Decodes the replies given on standard input; see replies.cpp.

int ZnDecodeReplies();
