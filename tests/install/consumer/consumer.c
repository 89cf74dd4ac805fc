/* A user's program built against the installed library. */
#include <stdio.h>

#include <busxchg.h>

int main(void)
{
    if (protoOutputMemGet(BUSXCHG_MAX_PROTOCOLS) != NULL)
        return 1;
    printf("busxchg %s\n", BUSXCHG_VERSION_STRING);
    return 0;
}
