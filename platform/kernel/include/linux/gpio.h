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
#define S3C64XX_GPIO_G_START (S3C64XX_GPIO_F_START + 16 + 1)
#define S3C64XX_GPIO_H_START (S3C64XX_GPIO_G_START + 7 + 1)
#define S3C64XX_GPIO_I_START (S3C64XX_GPIO_H_START + 10 + 1)
#define S3C64XX_GPIO_J_START (S3C64XX_GPIO_I_START + 16 + 1)
#define S3C64XX_GPIO_K_START (S3C64XX_GPIO_J_START + 12 + 1)
#define S3C64XX_GPIO_L_START (S3C64XX_GPIO_K_START + 16 + 1)
#define S3C64XX_GPIO_M_START (S3C64XX_GPIO_L_START + 15 + 1)
#define S3C64XX_GPIO_N_START (S3C64XX_GPIO_M_START + 6 + 1)
#define S3C64XX_GPL(n) (S3C64XX_GPIO_L_START + (n))
#define S3C64XX_GPM(n) (S3C64XX_GPIO_M_START + (n))
#define S3C64XX_GPN(n) (S3C64XX_GPIO_N_START + (n))
#define S3C64XX_GPF14_PWM_TOUT0 (0x02u << 28)
#define S3C64XX_GPF15_PWM_TOUT1 (0x02u << 30)
