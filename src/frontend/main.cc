#include <cstdio>
#include <cstdlib>

int fe_main(int argc, char** argv);

int main(int argc, char** argv) {
    int status = fe_main(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build tears everything down so that leak checking sees it.
    return status;
#else
    // A large site holds hundreds of thousands of records; freeing them one by one costs
    // as much as a sixth of a listing. The process ends here, so the system takes them back.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
#endif
}
