// ZarService.exe: the program's entry.
#include "service/zar_service.h"

int main(int argc, char** argv) { return zarsvc::ServiceProgramMain(argc, argv); }
