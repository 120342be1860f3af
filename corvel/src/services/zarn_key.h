// Configuration key.
#pragma once

void server_key(void);
