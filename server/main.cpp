// Program entry of korvan; start-up, options and shutdown arrive here.
#include <cstdio>

int main()
{
    fprintf(stderr, "korvan: the server does not start yet\n");
    return 1;
}
