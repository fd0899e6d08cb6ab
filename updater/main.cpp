// The firmware updater program: the run is UPDTMain; its result is the exit status.
#include "updater.h"

int main(int argc, char** argv)
{
    return UPDTMain(argc, argv);
}
