// A library that loads under the first M-JPEG codec library's name and does
// nothing else: what the software-import capability test looks for.
extern "C" __attribute__((visibility("default"))) long DriverProc(unsigned long, void*, unsigned, long, long)
{
    return 0;
}
