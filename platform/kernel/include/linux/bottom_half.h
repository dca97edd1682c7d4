// Bottom halves (softirqs) off and on for the running path. Enabling them
// again runs the softirqs raised meanwhile, as local_bh_enable does.
#pragma once
void local_bh_disable();
void local_bh_enable();
