#pragma once
// LarkspanTestStore — a scripted store, for the purchase end-to-end tests and for trying
// purchases by hand. Built only into the tests' build of the program (app/testing/larkspan),
// like the crash on demand.
//
//   LARKSPAN_TEST_STORE=/path/to/store.json
//
// The file is a store::StoreScript (platform/store/StoreScript.h): the products the store
// sells, a product-request failure, the receipt's location and the transactions it hands
// the payment queue. The script is installed and its transactions posted before the app
// starts; the payment queue tells its observers about them once they watch it (analytics
// does from its start). A console line says "larkspan: store scripted: P product(s),
// T transaction(s)", or why the script was not used. Without the variable the store is
// the default one, which sells nothing.
void installLarkspanTestStore();
