/* Compiler and C-library glue of the engine's lwIP builds. */
#ifndef QUARN_LWIP_ARCH_CC_H
#define QUARN_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#define LWIP_RAND() ((u32_t)rand())

/* Headers are read straight out of packets at any offset. */
#define PACK_STRUCT_BEGIN
#define PACK_STRUCT_END
#define PACK_STRUCT_STRUCT __attribute__((packed))
#define PACK_STRUCT_FIELD(x) x

/* A failed assertion names itself and ends the process. */
#define LWIP_PLATFORM_ASSERT(x)                                                     \
  do {                                                                              \
    printf("Assertion \"%s\" failed at line %d in %s\n", x, __LINE__, __FILE__);    \
    fflush(NULL);                                                                   \
    abort();                                                                        \
  } while (0)

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)

#endif /* QUARN_LWIP_ARCH_CC_H */
