#pragma once
#include <linux/types.h>
struct device;
struct clk;
struct clk* clk_get(struct device* dev, const char* id);
void clk_put(struct clk* clk);
int clk_enable(struct clk* clk);
void clk_disable(struct clk* clk);
unsigned long clk_get_rate(struct clk* clk);
