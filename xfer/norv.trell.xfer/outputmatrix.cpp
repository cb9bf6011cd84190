// "outputmatrix": announces the output matrix again, so that a patch can
// fetch the text of the last download into the matrix whenever it wants.
#include "norv_trell_xfer.h"
#include "trell_xfer.h"

// Sends "trell_matrix NAME" out of the matrix outlet, whatever the matrix
// holds and whether or not a transfer runs; arguments are ignored. Returns
// 0, or EROR when the object has no matrix operator. Sends nothing when the
// operator's outputmode is 0 or it has no output or outlet.
long norv_trell_xfer_outputmatrix(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv) {
    (void)s;
    (void)argc;
    (void)argv;
    void* mop = norv_trell_obex_adornment_get(x, _trell_sym_trell_mop);
    if (!mop)
        return kResultEROR;
    if (trell_attr_getlong(mop, _trell_sym_outputmode) == 0)
        return 0;
    void* output = trell_object_method(mop, _trell_sym_getoutput, 1L);
    if (!output)
        return 0;
    void* outlet = norv_trell_mop_io_getoutlet(output);
    if (!outlet)
        return 0;
    norv_atom name;
    trell_atom_setsym(&name, trell_attr_getsym(output, _trell_sym_matrixname));
    outlet_anything(outlet, _trell_sym_trell_matrix, 1, &name);
    return 0;
}
