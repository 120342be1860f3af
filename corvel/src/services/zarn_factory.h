// Factory mode and the factory-test listener.
#pragma once

int status_factory_mode(void);
void zarn_FactoryTest_init(void);
