// The File System page (dialog 126).
#pragma once

#include "page_base.h"

class CPpFileSystem : public CAppletPage {
public:
    CPpFileSystem();
};
