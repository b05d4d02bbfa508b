// qlnprint: runs the host's print commands for qlnd's printer shares.
#include "printtools/ZnPrintHelper.h"

int main(int argc, char** argv) { return ZnPrintHelperMain(argc, argv); }
