#pragma once
#include <linux/types.h>
// GPIO numbering of the S3C6410 kernel (plat-s3c64xx): bank bases.
#define S3C64XX_GPIO_A_START 0
#define S3C64XX_GPIO_B_START (S3C64XX_GPIO_A_START + 8 + 1)
#define S3C64XX_GPIO_C_START (S3C64XX_GPIO_B_START + 7 + 1)
#define S3C64XX_GPIO_D_START (S3C64XX_GPIO_C_START + 8 + 1)
#define S3C64XX_GPIO_E_START (S3C64XX_GPIO_D_START + 5 + 1)
#define S3C64XX_GPIO_F_START (S3C64XX_GPIO_E_START + 5 + 1)
#define S3C64XX_GPF(n) (S3C64XX_GPIO_F_START + (n))
int s3c_gpio_cfgpin(unsigned int pin, unsigned int config);
int s3c_gpio_setpull(unsigned int pin, unsigned int pull);
#define S3C_GPIO_PULL_NONE 0
#define S3C_GPIO_PULL_DOWN 1
#define S3C_GPIO_PULL_UP 2
