// Stand-ins for the Shell's modules: each import of a `gi://` namespace gets an empty
// object, and the Shell's extension module gets the one class a 45+ extension extends.
export class Extension {
    constructor(metadata) {
        this.metadata = metadata;
    }
}

export default {};
