// Only carries the precompiled standard headers the libraries share.
